// The installer front-end: one window whose content area shows, one after another,
// the introduction, the licence agreement (in a language of the user's choice), the
// progress of the installation deployer, and a summary.
//
// Flow: introduction -> (Continue) licence -> (Continue) the licence alert ->
// (Agree) the deployer is started with administrator rights and the progress pane
// shows -> the deployer announces its status service, the front-end connects and
// follows its state (on every update notice and every 1 s poll) -> the first
// completion state shows the summary -> (Close) quit. Back returns from the licence
// to the introduction; Disagree and closing the window quit. Quitting tells a
// connected deployer to shut its status service down.
//
// The deployer's notices are taken only from the owner of a name under "com.zelmor."
// (which the bus lets only root own) and only with this front-end's folder as their
// object: a start notice from whoever owns the service it names, its updates from that
// same owner; anybody else's are dropped before they are read. Update notices only make
// the front-end ask for the state: a burst of them asks once. A call to the deployer
// that fails, or finds no one serving its name, ends the run as failed. Calls are
// synchronous with the bus's 10 s reply time-out: a deployer that stops answering holds
// the window that long, then the run fails.
//
// Everything runs on the Qt main thread; its RunLoop is driven from Qt's event loop.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/NotificationCenter.h"
#include "installer/InstallerConstants.h"
#include "installer/InstallerTexts.h"
#include "installer/QOVInstallerStep.h"
#include "installer/RollsetterLauncher.h"
#include "installer/RunLoopPump.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTextBrowser;
class ZelmorDistantObject;

struct InstallerEnvironment {
    QString bundlePath;              // the executable's folder; the deployer lies in it
    std::string resourcesDirectory;  // <Resources>/installer
    QStringList preferredLanguages;  // the user's, most preferred first
    RollsetterLauncher launcher;
    std::function<void()> terminate;  // ends the application

    // The installed application's: its folder, the installed resources, the
    // system's languages, pkexec, QCoreApplication::quit.
    static InstallerEnvironment fromSystem();
};

class QOVAppDelegate {
  public:
    // The licence alert's answers.
    enum AlertReturn { kAgree = 1000, kDisagree = 1001, kReadLicense = 1002 };

    static constexpr const char* kIntroductionPane = "introductionPane";
    static constexpr const char* kEulaPane = "eulaPane";
    static constexpr const char* kProgressPane = "progressPane";
    static constexpr const char* kSummaryPane = "summaryPane";
    static constexpr int kProgressPollMs = 1000;
    static constexpr int kIndeterminateProgress = 101;

    // Opens the thread's logger, builds the window and shows the introduction.
    explicit QOVAppDelegate(InstallerEnvironment environment);
    ~QOVAppDelegate();
    QOVAppDelegate(const QOVAppDelegate&) = delete;
    QOVAppDelegate& operator=(const QOVAppDelegate&) = delete;

    // Observes the deployer's two notices.
    void applicationDidFinishLaunching();

    QWidget* window() const;
    const QString& currentPane() const { return currentPane_; }
    InstallerState installerState() const { return installerState_; }
    const QStringList& localizations() const { return localizations_; }
    bool connected() const { return rollsetter_ != nullptr; }
    const std::string& rollsetterServiceName() const { return rollsetterServiceName_; }
    QMessageBox* licenseAlert() const { return alert_; }
    QFileDialog* savePanel() const { return savePanel_; }
    const QOVInstallerStep& step(int index) const { return *steps_[index]; }
    RunLoopPump& pump() { return *pump_; }

    // Actions.
    void actionClicked();
    void goBack();
    void selectLanguage(int index);
    void showLicenseAgreementAlert();
    void licenseAlertDidEnd(int returnCode);
    void saveLicense();
    // Writes the licence's plain text as UTF-8 to `path` (".txt" added unless there);
    // a failure is shown to the user in an alert. Answers whether it was written.
    bool writeLicense(QString path);
    void startInstall();
    void quit();

    // Following the deployer.
    void handleRollsetterStartNotification(const foundation::dobj::Notification& n);
    void handleRollsetterUpdateNotification(const foundation::dobj::Notification& n);
    void rollsetterUpdate();
    bool checkRollsetterException();
    void setInstallerState(InstallerState state);
    void pollProgress();

    QString getNameForState(InstallerState state) const;
    QString getExplanationForState(InstallerState state) const;

    struct PaneControls;

  private:
    class Window;
    void buildWindow();
    void showPane(const PaneControls& pane);
    void stopPolling();
    void showIntroductionPane();
    void showEulaPane();
    void showProgressPane();
    void showSummaryPane();
    void markStep(int current);
    void loadTextViewContainerFrom(const QString& name, const QString& type,
                                   const QString& localization);
    QString tr(const char* english) const;
    foundation::Value callRollsetter(const char* selector);
    void rollsetterEnded();
    void trace(const char* method, const std::string& subject) const;
    void closeLogger();

    InstallerEnvironment env_;
    InstallerTexts texts_;
    QStringList localizations_;
    QString language_;  // of the window's texts: the first localization
    std::unique_ptr<RunLoopPump> pump_;
    std::unique_ptr<Window> window_;
    QWidget* customView_ = nullptr;
    QTextBrowser* textViewContainer_ = nullptr;
    QComboBox* languageDropdown_ = nullptr;
    QLabel* progressTextField_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QWidget* summaryView_ = nullptr;
    QLabel* summaryIconButton_ = nullptr;
    QLabel* summaryTitle_ = nullptr;
    QLabel* summaryExplanation_ = nullptr;
    std::unique_ptr<QOVInstallerStep> steps_[4];
    QPointer<QMessageBox> alert_;
    QPointer<QFileDialog> savePanel_;
    std::unique_ptr<QTimer> progressTimer_;
    std::string rollsetterServiceName_;
    std::unique_ptr<ZelmorDistantObject> rollsetter_;
    InstallerState installerState_ = kInstallerStateSucceeded;
    QString currentPane_;
    bool displayEULA_ = false;
    int eulaTextViewHeight_ = 0;
    foundation::dobj::NotificationCenter::Observer startObserver_, updateObserver_;
    foundation::UniqueFd launchedPidfd_;
    std::unique_ptr<QSocketNotifier> launchedWatch_;
    bool heardFromRollsetter_ = false;
    bool updateQueued_ = false;  // a state question is to be asked on the next pass
    bool loggerOpen_ = false;
    bool quitting_ = false;
};

// The steps' indexes in step().
enum InstallerStepIndex { kIntroductionStep, kEulaStep, kInstallationStep, kSummaryStep };
