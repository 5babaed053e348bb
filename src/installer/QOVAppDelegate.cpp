/*
 * Drives the installer window through its introduction, license, progress and summary panes, and
 * follows a separate deployer program over the bus. The constructor builds the window;
 * applicationDidFinishLaunching must then run, because the deployer's start notice is what creates
 * the proxy rollsetter_. Agreeing to the license launches the program. Update notices and the
 * progress timer both lead to rollsetterUpdate, which asks for the state and hands it to
 * setInstallerState, where the pane is chosen. A call that fails drops the proxy and ends the run
 * as a failed installation.
 */
#include "installer/QOVAppDelegate.h"

#include <pthread.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextBrowser>
#include <algorithm>

#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "installer/QOVInstallationStatusProtocol.h"
#include "services/ipc/ZelmorDistantObject.h"
#include "services/log/Logger.h"

using foundation::Value;
namespace dobj = foundation::dobj;

namespace {

constexpr const char* kLogIdentity = "installer";
constexpr const char* kLogFacility = "install";
// Only root may own these names on the bus, so only a deployer started as root does.
constexpr const char* kSystemNamespace = "com.zelmor";
constexpr const char* kLicenseSuffix = ".txt";

// The window's layout, in pixels.
constexpr int kWindowWidth = 640, kWindowHeight = 430;
constexpr int kMargin = 20;
constexpr int kStepWidth = 150, kStepHeight = 36, kStepGap = 8;
constexpr int kContentX = kMargin + kStepWidth + kMargin, kContentY = kMargin;
// 640 - 190 - 20 = 430: what the step column and the right margin leave.
constexpr int kContentWidth = kWindowWidth - kContentX - kMargin, kContentHeight = 330;
constexpr int kEulaTextViewHeight = 290;
// 20 + 330 + 20 = 370, so the buttons end at 400 in a window 430 high.
constexpr int kButtonY = kContentY + kContentHeight + 20, kButtonHeight = 30;
constexpr int kButtonWidth = 100;
constexpr int kIconSize = 64;
constexpr int kInsetX = 7, kInsetY = 5;

// In the order of boxNames and steps_. Each title is also the key by which tr finds its
// translation.
const char* const kStepTitles[] = {"Introduction", "License", "Installation", "Summary"};

// Shows documents without following links or fetching anything they name.
class LicenseTextView : public QTextBrowser {
  public:
    explicit LicenseTextView(QWidget* parent) : QTextBrowser(parent) {
        // The text container's inset.
        setViewportMargins(kInsetX, kInsetY, kInsetX, kInsetY);
    }
    // setHtml receives the document's text directly, so what arrives here is what the text refers
    // to, such as images and style sheets. The invalid QVariant leaves them out.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Names the calling thread for trace. The buffer starts zeroed, so the result is a terminated
// string even if no name is written.
std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

// The window; closing it quits, as the application's last window.
class QOVAppDelegate::Window : public QWidget {
  public:
    explicit Window(QOVAppDelegate& owner) : owner_(owner) {}

  protected:
    // quit may make the application close its windows and so come back here; quitting_ turns that
    // second call into a no-op.
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        owner_.quit();  // windowWillClose:
    }

  private:
    QOVAppDelegate& owner_;
};

QWidget* QOVAppDelegate::window() const {
    return window_.get();
}

// Takes the real folders, the system's interface languages and the application's own quit. The
// launcher stays as InstallerEnvironment constructs it.
InstallerEnvironment InstallerEnvironment::fromSystem() {
    InstallerEnvironment env;
    env.bundlePath = QCoreApplication::applicationDirPath();
    env.resourcesDirectory = foundation::Resources::fromEnvironment().directory() + "/installer";
    env.preferredLanguages = QLocale::system().uiLanguages();
    env.terminate = [] { QCoreApplication::quit(); };
    return env;
}

// The order matters. texts_ is built from env_, so env_ has to be declared before it in the class.
// The logger opens before anything that may log, language_ is set before buildWindow because tr
// uses it for the titles, and the first pane is shown only once all its widgets exist.
QOVAppDelegate::QOVAppDelegate(InstallerEnvironment environment)
    : env_(std::move(environment)), texts_(env_.resourcesDirectory) {
    // init
    zelmorlogger_open(kLogIdentity, kLogFacility);
    loggerOpen_ = true;
    qovInstallationStatusProtocol();  // known by name before a client is made for it
    pump_ = std::make_unique<RunLoopPump>(foundation::RunLoop::current());
    // awakeFromNib
    localizations_ = sortLanguagesInPreferredOrder(texts_.localizations(), env_.preferredLanguages);
    // Without any localization the language is "en", and a text missing from its table is shown as
    // its English key.
    language_ = localizations_.value(0, "en");
    displayEULA_ = true;
    buildWindow();
    eulaTextViewHeight_ = kEulaTextViewHeight;
    // showEULAStep:
    for (const QString& code : localizations_)
        languageDropdown_->addItem(displayNameForLocalization(code));
    // The entries were added in the order of localizations_, so an index in the dropdown is also
    // an index in that list.
    languageDropdown_->setCurrentIndex(0);
    showIntroductionPane();
}

// The observers go first, so that no notice calls into an object being taken apart, then the
// watch, the timer and the proxy. The dialogs are children of the window and are deleted before
// it. The logger closes last, after everything that might still write to it.
QOVAppDelegate::~QOVAppDelegate() {
    startObserver_ = {};
    updateObserver_ = {};
    launchedWatch_.reset();
    progressTimer_.reset();
    rollsetter_.reset();
    if (alert_) delete alert_;
    if (savePanel_) delete savePanel_;
    window_.reset();
    closeLogger();
}

// Both quit and the destructor come here; the flag keeps the logger from being closed twice.
void QOVAppDelegate::closeLogger() {
    if (!loggerOpen_) return;
    loggerOpen_ = false;
    zelmorlogger_close();
}

// Uses the language picked in the constructor. The dropdown does not change it: selectLanguage
// replaces only the license text, so the titles and buttons keep their language.
QString QOVAppDelegate::tr(const char* english) const {
    return texts_.localized(english, language_);
}

void QOVAppDelegate::trace(const char* method, const std::string& subject) const {
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s thread: %s %s", method, threadName().c_str(),
               subject.c_str());
}

// Every widget is given a parent, so window_ owns them all and the raw member pointers are valid
// only while it lives. Nothing is arranged for a particular pane here; showPane does that, and
// also gives the action button its title.
void QOVAppDelegate::buildWindow() {
    window_ = std::make_unique<Window>(*this);
    window_->setObjectName("window");
    window_->setWindowTitle(tr("Installer"));
    window_->setFixedSize(kWindowWidth, kWindowHeight);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);

    const char* boxNames[] = {"introductionBox", "eulaBox", "installationBox", "summaryBox"};
    for (int i = 0; i < 4; ++i) {
        auto* box = new QOVInstallerBoxView(window_.get());
        box->setObjectName(boxNames[i]);
        box->setGeometry(kMargin, kMargin + i * (kStepHeight + kStepGap), kStepWidth, kStepHeight);
        auto* label = new QLabel(tr(kStepTitles[i]), box);
        label->setGeometry(box->rect().adjusted(10, 0, -4, 0));
        steps_[i] = std::make_unique<QOVInstallerStep>(box);
    }

    customView_ = new QWidget(window_.get());
    customView_->setObjectName("customView");
    customView_->setGeometry(kContentX, kContentY, kContentWidth, kContentHeight);

    auto* text = new LicenseTextView(customView_);
    text->setObjectName("textViewContainer");
    text->setOpenLinks(false);
    text->setOpenExternalLinks(false);
    text->setGeometry(0, 0, kContentWidth, kContentHeight);
    textViewContainer_ = text;

    languageDropdown_ = new QComboBox(customView_);
    languageDropdown_->setObjectName("languageDropdown");
    languageDropdown_->setGeometry(0, kEulaTextViewHeight + 10, 200, 28);
    // activated fires only for a choice made by the user. Filling the dropdown and setting its
    // index in the constructor therefore loads no license text.
    QObject::connect(languageDropdown_, &QComboBox::activated,
                     [this](int index) { selectLanguage(index); });

    progressTextField_ = new QLabel(customView_);
    progressTextField_->setObjectName("progressTextField");
    progressTextField_->setGeometry(20, 120, kContentWidth - 40, 24);
    progressBar_ = new QProgressBar(customView_);
    progressBar_->setObjectName("progressBar");
    progressBar_->setGeometry(20, 150, kContentWidth - 40, 22);
    progressBar_->setTextVisible(false);

    // The icon, title and explanation are children of this one widget, so showPane shows or hides
    // the whole summary with a single call.
    summaryView_ = new QWidget(customView_);
    summaryView_->setObjectName("summaryView");
    summaryView_->setGeometry(0, 0, kContentWidth, kContentHeight);
    summaryIconButton_ = new QLabel(summaryView_);
    summaryIconButton_->setObjectName("summaryIconButton");
    summaryIconButton_->setGeometry(10, 30, kIconSize, kIconSize);
    summaryTitle_ = new QLabel(summaryView_);
    summaryTitle_->setObjectName("summaryTitle");
    summaryTitle_->setGeometry(90, 30, kContentWidth - 100, 30);
    QFont bold = summaryTitle_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    summaryTitle_->setFont(bold);
    summaryExplanation_ = new QLabel(summaryView_);
    summaryExplanation_->setObjectName("summaryExplanation");
    summaryExplanation_->setGeometry(90, 66, kContentWidth - 100, 120);
    summaryExplanation_->setWordWrap(true);
    summaryExplanation_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    saveButton_ = new QPushButton(tr("Save..."), window_.get());
    saveButton_->setObjectName("saveButton");
    saveButton_->setGeometry(kContentX, kButtonY, kButtonWidth, kButtonHeight);
    backButton_ = new QPushButton(tr("Go Back"), window_.get());
    backButton_->setObjectName("backButton");
    // 640 - 20 - 200 - 10 = 410, which leaves a gap of 10 before the action button at 520.
    backButton_->setGeometry(kWindowWidth - kMargin - 2 * kButtonWidth - 10, kButtonY, kButtonWidth,
                             kButtonHeight);
    actionButton_ = new QPushButton(window_.get());
    actionButton_->setObjectName("actionButton");
    actionButton_->setGeometry(kWindowWidth - kMargin - kButtonWidth, kButtonY, kButtonWidth,
                               kButtonHeight);
    actionButton_->setDefault(true);
    QObject::connect(saveButton_, &QPushButton::clicked, [this] { saveLicense(); });
    QObject::connect(backButton_, &QPushButton::clicked, [this] { goBack(); });
    QObject::connect(actionButton_, &QPushButton::clicked, [this] { actionClicked(); });
}

// Separate from the constructor, which only prepares the window. A failure to observe is logged
// and does not stop the application.
void QOVAppDelegate::applicationDidFinishLaunching() {
    trace("applicationDidFinishLaunching:", env_.bundlePath.toStdString());
    try {
        // The start notice names its service in its body, so the bus daemon cannot sort
        // it; the owners of system names are known here and anybody else's notice is
        // dropped unread. Update notices are observed once a deployer is taken.
        startObserver_ = dobj::NotificationCenter::current().addObserverOfOwnersUnder(
            kQOVInstallationStatusServiceStartedNotification,
            [this](const dobj::Notification& n) { handleRollsetterStartNotification(n); },
            kSystemNamespace);
    } catch (const dobj::Exception& e) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Cannot observe the installation deployer: %s",
                   e.what());
    }
    pump_->kick();
}

// --- panes

void QOVAppDelegate::markStep(int current) {
    for (int i = 0; i < 4; ++i) steps_[i]->setCurrent(i == current);
}

// What each pane shows; the rest of a pane's work is in its show function.
struct QOVAppDelegate::PaneControls {
    // Becomes currentPane_, by which the handlers decide what a click or a notice means.
    const char* name;
    // Index into steps_ of the box to highlight.
    int step;
    int textViewHeight;  // 0: the text view is hidden
    bool languages, summary;
    const char* action;  // the action button's title; nullptr: hidden
    bool back, save, progress;
};

namespace {
using Pane = QOVAppDelegate::PaneControls;
const Pane kIntroduction = {QOVAppDelegate::kIntroductionPane,
                            kIntroductionStep,
                            kContentHeight,
                            false,
                            false,
                            "Continue",
                            false,
                            false,
                            false};
// The text view is 290 high instead of 330, which makes room for the dropdown at 300 to 328.
const Pane kEula = {QOVAppDelegate::kEulaPane,
                    kEulaStep,
                    kEulaTextViewHeight,
                    true,
                    false,
                    "Continue",
                    true,
                    true,
                    false};
// The text view stays visible but is emptied by showProgressPane, as a blank background for the
// bar. No button is offered while the installation runs.
const Pane kProgress = {QOVAppDelegate::kProgressPane,
                        kInstallationStep,
                        kContentHeight,
                        false,
                        false,
                        nullptr,
                        false,
                        false,
                        true};
const Pane kSummary = {
    QOVAppDelegate::kSummaryPane, kSummaryStep, 0, false, true, "Close", false, false, false};
}  // namespace

// Sets every control that differs between panes, so a pane never inherits a visible button or bar
// from the one before it. A control added to the window needs a field in PaneControls and a line
// here.
void QOVAppDelegate::showPane(const PaneControls& pane) {
    currentPane_ = pane.name;
    markStep(pane.step);
    // A height of 0 only hides the view and leaves its old geometry, which the next pane with text
    // sets again.
    if (pane.textViewHeight > 0)
        textViewContainer_->setGeometry(0, 0, kContentWidth, pane.textViewHeight);
    textViewContainer_->setVisible(pane.textViewHeight > 0);
    languageDropdown_->setVisible(pane.languages);
    summaryView_->setVisible(pane.summary);
    if (pane.action) actionButton_->setText(tr(pane.action));
    actionButton_->setVisible(pane.action != nullptr);
    backButton_->setVisible(pane.back);
    saveButton_->setVisible(pane.save);
    progressBar_->setVisible(pane.progress);
    progressTextField_->setVisible(pane.progress);
}

void QOVAppDelegate::showIntroductionPane() {
    showPane(kIntroduction);
    loadTextViewContainerFrom("ReadMe", "html", localizations_.value(0));
}

// Reads the dropdown rather than assuming the first language, so a choice made earlier survives
// going back to the introduction and returning.
void QOVAppDelegate::showEulaPane() {
    showPane(kEula);
    loadTextViewContainerFrom("EULA", "html",
                              localizations_.value(languageDropdown_->currentIndex()));
}

// Reached from startInstall and from setInstallerState, when a deployer reports an active state
// while another pane is shown. It resets the bar to 0, so it should run once on entering the pane
// and not for each update.
void QOVAppDelegate::showProgressPane() {
    showPane(kProgress);
    textViewContainer_->clear();
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->raise();
    progressTextField_->raise();
    // A timer that is already running is kept. Its ticks do nothing until a start notice has
    // created the proxy.
    if (!progressTimer_) {
        progressTimer_ = std::make_unique<QTimer>();
        progressTimer_->setInterval(kProgressPollMs);
        QObject::connect(progressTimer_.get(), &QTimer::timeout, [this] { pollProgress(); });
        progressTimer_->start();
    }
}

// Takes everything from installerState_, which setInstallerState must have assigned already. It is
// called for completion states only, and 0 is the only one of those that is not a failure, so the
// success icon means exactly state 0.
void QOVAppDelegate::showSummaryPane() {
    const char* image = isFailureState(installerState_) ? "AlertCautionIcon" : "Success";
    summaryIconButton_->setPixmap(texts_.image(image));
    summaryIconButton_->setProperty("imageName", image);
    summaryTitle_->setText(getNameForState(installerState_));
    summaryExplanation_->setText(getExplanationForState(installerState_));
    showPane(kSummary);
    stopPolling();
}

// The timer may be the caller (a poll that ended the run): it goes once the poll returns.
void QOVAppDelegate::stopPolling() {
    if (!progressTimer_) return;
    progressTimer_->stop();
    // release empties progressTimer_ at once, so showProgressPane can make a new timer before the
    // old one has been destroyed.
    progressTimer_.release()->deleteLater();
}

// If the document is missing or cannot be read, this logs the reason and returns, and the view
// keeps the text it had.
void QOVAppDelegate::loadTextViewContainerFrom(const QString& name, const QString& type,
                                               const QString& localization) {
    bool missing = true;
    auto text = texts_.document(name, type, localization, missing);
    if (missing) {
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Couldn't find %s with type: %s localization: %s",
                   qPrintable(name), qPrintable(type), qPrintable(localization));
        return;
    }
    if (!text) {
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Attributed string %s is nil", qPrintable(name));
        return;
    }
    textViewContainer_->setHtml(*text);
}

// --- actions

void QOVAppDelegate::actionClicked() {
    // One button serves three panes. On the progress pane it is hidden, and no branch here
    // matches.
    if (currentPane_ == kIntroductionPane)
        showEulaPane();
    else if (currentPane_ == kEulaPane)
        showLicenseAgreementAlert();
    else if (currentPane_ == kSummaryPane)
        quit();
}

void QOVAppDelegate::goBack() {
    showIntroductionPane();
}

// The index comes from the widget and is checked before operator[], which does not allow one out
// of range.
void QOVAppDelegate::selectLanguage(int index) {
    if (index < 0 || index >= localizations_.size()) return;
    loadTextViewContainerFrom("EULA", "html", localizations_[index]);
}

// open returns at once, so the answer arrives later through licenseAlertDidEnd. The test of alert_
// keeps a second box from opening over the first; it relies on alert_ reading as null once
// WA_DeleteOnClose has destroyed the box.
void QOVAppDelegate::showLicenseAgreementAlert() {
    if (alert_) return;
    auto* alert = new QMessageBox(window_.get());
    alert->setObjectName("licenseAlert");
    alert->setIcon(QMessageBox::NoIcon);
    alert->setText(
        tr("To continue installing the software you must agree to the terms of the software "
           "license agreement"));
    alert->setInformativeText(
        tr("Click Agree to continue or click Disagree to cancel the installation and quit the "
           "Installer."));
    // One role for all three keeps them in this order.
    QPushButton* agree = alert->addButton(tr("Agree"), QMessageBox::ActionRole);
    QPushButton* disagree = alert->addButton(tr("Disagree"), QMessageBox::ActionRole);
    QPushButton* read = alert->addButton(tr("Read License"), QMessageBox::ActionRole);
    alert->setDefaultButton(agree);
    // Escape keeps the licence on screen rather than quitting.
    alert->setEscapeButton(read);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(
        alert, &QMessageBox::buttonClicked, [this, agree, disagree](QAbstractButton* button) {
            // Whatever is neither Agree nor Disagree counts as reading the license. The code is
            // computed now because the buttons are destroyed with the box, perhaps before the
            // queued call runs. That call is tied to the window and is dropped if the window goes
            // first.
            int code = button == agree ? kAgree : button == disagree ? kDisagree : kReadLicense;
            // The sheet closes first, then its end runs.
            QTimer::singleShot(0, window_.get(), [this, code] { licenseAlertDidEnd(code); });
        });
    alert_ = alert;
    alert->open();
}

// kReadLicense matches neither branch, so the license pane simply stays as it is.
void QOVAppDelegate::licenseAlertDidEnd(int returnCode) {
    if (returnCode == kAgree)
        startInstall();
    else if (returnCode == kDisagree)
        quit();
}

// Like the license alert, the panel is window-modal, opens without blocking and exists at most
// once. Cancelling it emits no fileSelected, so nothing is written.
void QOVAppDelegate::saveLicense() {
    if (savePanel_) return;
    auto* panel = new QFileDialog(window_.get());
    panel->setObjectName("savePanel");
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->selectFile(tr("License"));
    QObject::connect(panel, &QFileDialog::fileSelected,
                     [this](const QString& path) { writeLicense(path); });
    savePanel_ = panel;
    panel->open();
}

bool QOVAppDelegate::writeLicense(QString path) {
    // "License" becomes "License.txt". The comparison is case-sensitive, so "a.TXT" becomes
    // "a.TXT.txt".
    if (!path.endsWith(kLicenseSuffix)) path += kLicenseSuffix;
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        // Saves what the view shows at this moment, in the language chosen there, as plain text
        // without the HTML formatting.
        QByteArray bytes = textViewContainer_->toPlainText().toUtf8();
        ok = file.write(bytes) == bytes.size() && file.commit();
    }
    if (ok) return true;
    QString reason = file.errorString();
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Cannot save the license to %s: %s", qPrintable(path),
               qPrintable(reason));
    auto* alert =
        new QMessageBox(QMessageBox::Warning, tr("Installer"),
                        tr("The license could not be saved."), QMessageBox::Ok, window_.get());
    alert->setObjectName("saveFailedAlert");
    alert->setInformativeText(path + ": " + reason);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
    return false;
}

// If the program cannot be started, the license pane stays and the user can agree again. Otherwise
// the progress pane appears at once, before anything has been heard from the deployer.
void QOVAppDelegate::startInstall() {
    std::string program = (env_.bundlePath + "/" + kQOVRollsetterProgram).toStdString();
    auto started = env_.launcher.start(program);
    if (started.error != 0) {
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Authentication failed. Result: %d", started.error);
        return;
    }
    // Cleared for each launch, so that rollsetterEnded judges this attempt and not an earlier one.
    heardFromRollsetter_ = false;
    launchedPidfd_ = std::move(started.pidfd);
    launchedWatch_.reset();
    // A pidfd becomes readable when its process ends, which lets the event loop report the end
    // without blocking. Without one there is no watch, and only the deployer's notices tell how
    // the run goes.
    if (launchedPidfd_) {
        launchedWatch_ =
            std::make_unique<QSocketNotifier>(launchedPidfd_.get(), QSocketNotifier::Read);
        QObject::connect(launchedWatch_.get(), &QSocketNotifier::activated,
                         [this] { rollsetterEnded(); });
    }
    showProgressPane();
}

// The started program ended. pkexec ends this way, without having started anything,
// when the user was not authorized: then the user may try again.
void QOVAppDelegate::rollsetterEnded() {
    int status = RollsetterLauncher::collect(launchedPidfd_.get());
    // A negative status means there is nothing to collect; the watch and the descriptor stay in
    // place.
    if (status < 0) return;
    // This runs inside the notifier's own signal, so the notifier may not be deleted before the
    // signal returns.
    launchedWatch_.release()->deleteLater();
    launchedPidfd_ = {};
    bool refused = status == RollsetterLauncher::kAuthorizationDismissed ||
                   status == RollsetterLauncher::kNotAuthorized;
    // Only a refusal with no start notice, while the progress pane is still shown, leads back to
    // the license. An ordinary exit changes nothing here, because the outcome comes from the state
    // the deployer reports.
    if (!refused || heardFromRollsetter_ || currentPane_ != kProgressPane) return;
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Authentication failed. Result: %d", status);
    // Drops the timer, so that another attempt starts with a fresh one.
    stopPolling();
    showEulaPane();
}

// Reached from the window's close event, the Disagree button and the summary's Close button. Only
// the first call does the work.
void QOVAppDelegate::quit() {
    if (quitting_) return;
    quitting_ = true;
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG,
               "Sending shutdownService to service: <QOVInstallationStatusProtocol>%s",
               rollsetterServiceName_.empty() ? "(null)" : rollsetterServiceName_.c_str());
    // The proxy is kept after a run that ended normally, so that the deployer can be told to shut
    // down here. If that call fails, checkRollsetterException drops the proxy and shows the
    // summary pane, so the widgets must still exist at this point.
    if (rollsetter_) {
        callRollsetter(qov_status::kShutdownService);
        checkRollsetterException();
        rollsetter_.reset();
    }
    // Comes after the shutdown call, whose failure is still logged.
    closeLogger();
    if (env_.terminate) env_.terminate();
}

// --- following the deployer

void QOVAppDelegate::handleRollsetterStartNotification(const dobj::Notification& n) {
    // A missing or non-string service name is treated as an empty one.
    auto named = n.userInfo.find(kQOVInstallationStatusServiceName);
    std::string service = named != n.userInfo.end() && named->second.isString()
                              ? named->second.asString()
                              : std::string();
    trace("handleRollsetterStartNotification:", n.name + " " + service);
    if (n.object != env_.bundlePath.toStdString()) return;  // another installer's deployer
    // The poster owns system names (or the notice would not be here); the one it names
    // must be among them.
    auto busName = dobj::busNameFor(service);
    // binary_search needs senderNames to be sorted; in an unsorted list it could miss a name that
    // is there.
    if (!busName || !std::binary_search(n.senderNames.begin(), n.senderNames.end(), *busName)) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR,
                   "Ignored a deployer start notification for \"%s\" from %s, which does not "
                   "own that name",
                   service.c_str(), n.sender.c_str());
        return;
    }
    if (currentPane_ == kSummaryPane) return;  // the run has ended
    heardFromRollsetter_ = true;
    rollsetterServiceName_ = service;
    try {
        // Its updates only: anybody else's never reach the window. Observed before the
        // state is asked below, so that no change falls between the two.
        updateObserver_ = dobj::NotificationCenter::current().addObserver(
            kQOVInstallationStatusUpdatedNotification,
            [this](const dobj::Notification& u) { handleRollsetterUpdateNotification(u); },
            service);
    } catch (const dobj::Exception& e) {
        // The 1 s poll still follows the deployer.
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Cannot observe the installation deployer: %s",
                   e.what());
    }
    // A later start notice replaces both the observer and the proxy, so the window follows the
    // deployer that announced itself last.
    rollsetter_ = std::make_unique<ZelmorDistantObject>(service, kQOVInstallationStatusProtocol,
                                                        std::string());
    // Asks at once instead of waiting for a notice, since the state may have changed before the
    // observer existed.
    rollsetterUpdate();
}

void QOVAppDelegate::handleRollsetterUpdateNotification(const dobj::Notification& n) {
    trace("handleRollsetterUpdateNotification:", n.name);
    if (n.object != env_.bundlePath.toStdString()) return;
    // Each notice only says "ask again": however many come at once, one question is
    // asked, once the loop has taken them all.
    if (updateQueued_) return;
    // Ten notices in one turn of the loop lead to one call of rollsetterUpdate. The flag is
    // cleared before the question is asked, so a notice that arrives after that can queue another.
    updateQueued_ = true;
    QTimer::singleShot(0, window_.get(), [this] {
        updateQueued_ = false;
        rollsetterUpdate();
    });
}

// rollsetter_ must not be null; each caller tests it first. Errors are left in the proxy as its
// recent exception, so each caller follows up with checkRollsetterException before it uses the
// result.
Value QOVAppDelegate::callRollsetter(const char* selector) {
    Value result = rollsetter_->invoke(selector);
    // The signature tells whether an answer was due. For a one-way message nil is normal and must
    // not be turned into an error.
    const auto* sel = rollsetter_->methodSignatureForSelector(selector);
    // No one serves the name any more: the message went nowhere and answered nil,
    // which must not read as state 0, "successful".
    if (!rollsetter_->recentException() && result.isNil() && sel && !sel->oneway)
        rollsetter_->setRecentException(
            dobj::Exception(dobj::errors::kConnectionDied,
                            "no service is registered as " + rollsetterServiceName_));
    pump_->kick();
    return result;
}

// The one place where the deployer's state enters the window, for notices and polls alike. An
// answer of 15 gives the progress pane with "Installing...", and 21 gives the summary.
void QOVAppDelegate::rollsetterUpdate() {
    if (!rollsetter_) return;
    Value state = callRollsetter(qov_status::kGetCurrentState);
    if (!checkRollsetterException()) return;
    // An answer that is not an integer counts as state 1, a failure, rather than as 0, which would
    // read as success.
    auto s = static_cast<InstallerState>(state.integerOr(kInstallerStateFailed));
    setInstallerState(s);
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Updating notification with state: %d ", s);
}

// Returns false after it has dropped the proxy and moved to the summary, so the caller must return
// without touching rollsetter_ again. Having no proxy at all counts as no exception.
bool QOVAppDelegate::checkRollsetterException() {
    if (!rollsetter_ || !rollsetter_->recentException()) return true;
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Installation deployer proxy sent exception. %s",
               rollsetter_->recentException()->what());
    // Only after the log line above, which reads its text from the exception the proxy holds.
    rollsetter_.reset();
    setInstallerState(kInstallerStateFailed);
    return false;
}

// A value outside the table, such as 22 or -1, is not a completion state: the progress pane shows
// "Unknown state..." and polling goes on.
void QOVAppDelegate::setInstallerState(InstallerState state) {
    installerState_ = state;
    if (!isCompletionState(state)) {
        // Entering the pane again would set the bar back to 0 on every update.
        if (currentPane_ != kProgressPane) showProgressPane();
        progressTextField_->setText(getNameForState(state) + "...");
    } else {
        showSummaryPane();
    }
}

// Each tick asks for the progress and then for the state, so the end of a run is noticed even if
// its update notice never arrives.
void QOVAppDelegate::pollProgress() {
    if (!rollsetter_) return;
    Value progress = callRollsetter(qov_status::kGetProgress);
    if (!checkRollsetterException()) return;
    int64_t value = progress.integerOr(0);
    if (value >= kIndeterminateProgress) {
        // A range of 0 to 0 makes QProgressBar show a busy indicator. The other branch restores 0
        // to 100 before it sets a value.
        progressBar_->setRange(0, 0);
    } else {
        progressBar_->setRange(0, 100);
        // Clamped as a 64-bit value before the narrowing, so -5 becomes 0 and no large value can
        // wrap.
        progressBar_->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, 100)));
    }
    // This may end the run and call stopPolling while the timer's signal is still being handled,
    // which is why the timer is deleted later and not there.
    rollsetterUpdate();
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "progress: %ld", static_cast<long>(value));
}

QString QOVAppDelegate::getNameForState(InstallerState state) const {
    // The :: selects the free function; without it the name would find this member.
    return tr(::getNameForState(state));
}

// States 3 and 4 are failures as well, so they need their own cases ahead of the general failure
// text, which serves the others, such as 1 and 21. A state that is not a completion gets an empty
// string.
QString QOVAppDelegate::getExplanationForState(InstallerState state) const {
    switch (state) {
        case kInstallerStateSucceeded:
            return tr("The software was installed.");
        case kInstallerStateIncompatibleProduct:
            return tr(
                "This software cannot be installed over the existing installation. No changes "
                "were made to the existing installation.");
        case kInstallerStateInsufficientDiskSpace:
            return tr(
                "The software was not installed successfully. Make the required space available "
                "on the system disk and re-install.");
        default:
            if (isFailureState(state))
                return tr(
                    "The software was not installed successfully. Remove the software and "
                    "re-install.");
            return {};
    }
}
