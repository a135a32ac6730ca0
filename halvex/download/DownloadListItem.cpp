/*
 * Defines the row record's constructor, which only passes the parent on to QObject.
 */
#include "halvex/download/DownloadListItem.h"

DownloadListItem::DownloadListItem(QObject *parent) : QObject(parent) {}
