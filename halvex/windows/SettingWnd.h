// "系统配置": the user settings of Setting ("setting.ini"): six switches and the snapshot
// and recording folders. "应用" hands every value to the Setting setters in a fixed order
// (each acts only on a change), saves the file and closes; "恢复默认" only resets the
// widgets; the close button drops them. "开源许可" opens the licence document beside the
// executable. exec() always gives 0. GUI thread only.
#pragma once

#include "halvex/widgets/DialogBase.h"

#include <QString>

#include <functional>

class QUrl;

namespace Ui {
class SettingWnd;
}

class SettingWnd : public DialogBase {
    Q_OBJECT
public:
    // The folder picker: parent, caption, start folder; empty when cancelled.
    using DirectoryChooser = std::function<QString(QWidget *, const QString &, const QString &)>;
    // Hands a URL to the desktop; the result is not looked at.
    using UrlOpener = std::function<bool(const QUrl &)>;

    static constexpr const char *kLicenseFileName = "Open Source Software Licenses.pdf";

    explicit SettingWnd(QWidget *parent = nullptr);
    ~SettingWnd() override;

    // Replace the desktop's folder picker and URL handler (tests; the defaults are
    // selectDirectory and QDesktopServices::openUrl).
    void setDirectoryChooser(DirectoryChooser chooser);
    void setUrlOpener(UrlOpener opener);

    // The executable's folder + "/" + kLicenseFileName.
    static QString licenseFilePath();

protected:
    // A left-button release on "开源许可" opens the licences and is consumed.
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void onApplyBtnClicked();
    void onRestoreDefaultBtnClicked();
    void onOpenPicPathBtnClicked();
    void onOpenVideoPathBtnClicked();
    void onOpenSourceLabelClicked();

private:
    void loadSetting();
    // Shows a chosen folder from a picker started in `savedFolder`; a cancel changes
    // nothing.
    void chooseFolder(const QString &caption, const QString &savedFolder, class QLineEdit *edit);

    Ui::SettingWnd *ui_;
    DirectoryChooser chooser_;
    UrlOpener opener_;
};
