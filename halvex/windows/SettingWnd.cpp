/*
 * Shows the Setting singleton's values in the settings dialog, writes them back on apply, and
 * sends the two folder buttons through a replaceable picker and the licence label through a
 * replaceable URL opener. Edits live only in the widgets until apply; restoring defaults or
 * picking a folder changes nothing in Setting.
 */
#include "halvex/windows/SettingWnd.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/Setting.h"
#include "halvex/core/WindowHelpers.h"

#include "ui_SettingWnd.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

namespace {

// Used for loaded values, defaults and picked folders alike, so every path is shown from its
// start.
void showFolder(QLineEdit *edit, const QString &folder)
{
    edit->setText(folder);
    // The start of a long path is the part worth seeing.
    edit->setCursorPosition(0);
}

} // namespace

SettingWnd::SettingWnd(QWidget *parent)
    : DialogBase(parent),
      ui_(new Ui::SettingWnd),
      chooser_(&selectDirectory),
      opener_([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    ui_->setupUi(this);
    connect(ui_->settingCloseBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->settingApplyBtn, &QPushButton::clicked, this, &SettingWnd::onApplyBtnClicked);
    connect(ui_->settingRestoreDefaultBtn, &QPushButton::clicked, this, &SettingWnd::onRestoreDefaultBtnClicked);
    connect(ui_->settingOpenPicPathBtn, &QPushButton::clicked, this, &SettingWnd::onOpenPicPathBtnClicked);
    connect(ui_->settingOpenVideoPathBtn, &QPushButton::clicked, this, &SettingWnd::onOpenVideoPathBtnClicked);
    // The label has no click connection; its clicks are caught in eventFilter, which needs this
    // filter installed.
    ui_->settingOpenSourceLabel->installEventFilter(this);
    // Runs after setupUi because it writes into the widgets setupUi creates.
    loadSetting();
}

SettingWnd::~SettingWnd()
{
    delete ui_;
}

void SettingWnd::setDirectoryChooser(DirectoryChooser chooser)
{
    chooser_ = std::move(chooser);
}

void SettingWnd::setUrlOpener(UrlOpener opener)
{
    opener_ = std::move(opener);
}

QString SettingWnd::licenseFilePath()
{
    // For an executable in folder D this gives "D/Open Source Software Licenses.pdf".
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kLicenseFileName);
}

void SettingWnd::loadSetting()
{
    const Setting &setting = Setting::instance();
    ui_->settingAutoRunChb->setChecked(setting.autoStart());
    ui_->settingSaveVideoListChb->setChecked(setting.saveVideoList());
    ui_->settingShowDeviceNameChb->setChecked(setting.showDeviceName());
    ui_->settingSmoothChb->setChecked(setting.smooth());
    ui_->settingHWDecodeChb->setChecked(setting.hwDecode());
    ui_->settingSpeedLimitedChb->setChecked(setting.speedLimited());
    showFolder(ui_->settingPicPathEdt, setting.localImage());
    showFolder(ui_->settingVideoPathEdt, setting.localVideo());
}

void SettingWnd::onApplyBtnClicked()
{
    // This order is the order in which the changes take effect.
    Setting &setting = Setting::instance();
    setting.setAutoStart(ui_->settingAutoRunChb->isChecked());
    setting.setSaveVideoList(ui_->settingSaveVideoListChb->isChecked());
    setting.setShowDeviceName(ui_->settingShowDeviceNameChb->isChecked());
    setting.setSmooth(ui_->settingSmoothChb->isChecked());
    setting.setHwDecode(ui_->settingHWDecodeChb->isChecked());
    setting.setSpeedLimited(ui_->settingSpeedLimitedChb->isChecked());
    // Typed paths are trimmed, so spaces around them are not saved.
    setting.setLocalImage(ui_->settingPicPathEdt->text().trimmed());
    setting.setLocalVideo(ui_->settingVideoPathEdt->text().trimmed());
    // The file is written once, after every setter has run; done(0) then closes with the same code
    // as the close button.
    setting.save();
    done(0);
}

void SettingWnd::onRestoreDefaultBtnClicked()
{
    // The defaults are all six switches off and both folders under appDataPath(); Setting itself
    // is left untouched.
    for (QCheckBox *box : {ui_->settingAutoRunChb, ui_->settingSaveVideoListChb, ui_->settingShowDeviceNameChb,
                           ui_->settingSmoothChb, ui_->settingHWDecodeChb, ui_->settingSpeedLimitedChb})
        box->setChecked(false);
    showFolder(ui_->settingPicPathEdt, appDataPath() + QStringLiteral("LocalImage/"));
    showFolder(ui_->settingVideoPathEdt, appDataPath() + QStringLiteral("LocalVideo/"));
}

void SettingWnd::chooseFolder(const QString &caption, const QString &savedFolder, QLineEdit *edit)
{
    // With no chooser set, the result is empty and is handled like a cancel.
    const QString chosen = chooser_ ? chooser_(this, caption, savedFolder) : QString();
    if (chosen.isEmpty())
        return;
    // The trailing "/" makes a picked folder end with a separator, like the defaults do.
    showFolder(edit, chosen + QLatin1Char('/'));
}

void SettingWnd::onOpenPicPathBtnClicked()
{
    // The picker starts at the saved folder, not at whatever the edit currently shows.
    chooseFolder(QStringLiteral("选择图片保存路径"), Setting::instance().localImage(), ui_->settingPicPathEdt);
}

void SettingWnd::onOpenVideoPathBtnClicked()
{
    chooseFolder(QStringLiteral("选择录像保存路径"), Setting::instance().localVideo(), ui_->settingVideoPathEdt);
}

void SettingWnd::onOpenSourceLabelClicked()
{
    // A null opener does nothing; the opener's bool result is ignored.
    if (opener_)
        opener_(QUrl::fromLocalFile(licenseFilePath()));
}

bool SettingWnd::eventFilter(QObject *watched, QEvent *event)
{
    // The static_cast holds because a MouseButtonRelease event is always a QMouseEvent.
    if (watched == ui_->settingOpenSourceLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        onOpenSourceLabelClicked();
        // True consumes the release, so the label does not handle it as well.
        return true;
    }
    return DialogBase::eventFilter(watched, event);
}
