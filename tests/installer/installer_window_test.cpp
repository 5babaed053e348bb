#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include "InstallerWindowFixture.h"
#include "foundation/loop/NotificationCenter.h"
#include "installer/QOVInstallationStatusProtocol.h"

using namespace foundation;

namespace {
QStringList comboItems(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}
}  // namespace

// The first preferred language that is available moves to the front and the others keep their
// order. With C, ja and de preferred, the first two are not there, so de leads and en, fr follow.
// Later preferences have no effect, and without a match the list stays as it was.
TEST(InstallerLanguages, TheFirstPreferredLanguageThatIsThereComesFirst) {
    const QStringList available = {"en", "de", "fr"};
    struct Case {
        QStringList preferred;
        QStringList sorted;
    } cases[] = {
        {{"fr", "en"}, {"fr", "en", "de"}},
        {{"de-DE", "en"}, {"en", "de", "fr"}},  // compared exactly: "de-DE" is not "de"
        {{"C", "ja", "de"}, {"de", "en", "fr"}},
        {{"ja"}, {"en", "de", "fr"}},
        {{}, {"en", "de", "fr"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sortLanguagesInPreferredOrder(available, c.preferred), c.sorted)
            << c.preferred.join(",").toStdString();
}

// The region shows in the name for en_GB but not for pt_BR, so the names cannot be built from the
// language part alone.
TEST(InstallerLanguages, EachLocalizationIsNamedInItsOwnLanguage) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "English"}, {"fr", "Français"},     {"de", "Deutsch"},
        {"es", "Español"}, {"pt_BR", "Português"}, {"en_GB", "British English"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(displayNameForLocalization(code), name);
}

TEST_F(InstallerWindowTest, IntroductionThenLicenceInThePreferredLanguageThenTheAlert) {
    makeInstaller({"fr", "en"});
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kIntroductionPane);
    EXPECT_EQ(comboItems(find<QComboBox>("languageDropdown")),
              QStringList({"Français", "English", "Deutsch"}));
    // Hides the fixture's text() for the rest of this test.
    auto* text = find<QTextBrowser>("textViewContainer");
    EXPECT_TRUE(text->toPlainText().contains("Bienvenue"));
    EXPECT_FALSE(button("backButton")->isVisible());
    // The current step is drawn at full opacity and one still to come at half.
    EXPECT_EQ(delegate_->step(kIntroductionStep).opacity(), 1.0);
    EXPECT_EQ(delegate_->step(kEulaStep).opacity(), 0.5);
    screenshot("introduction-fr");

    click(button("actionButton"));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kEulaPane);
    EXPECT_TRUE(text->toPlainText().contains("Contrat de licence"));
    EXPECT_LT(text->height(), find<QWidget>("customView")->height());
    EXPECT_TRUE(button("backButton")->isVisible());
    EXPECT_TRUE(button("saveButton")->isVisible());
    EXPECT_EQ(delegate_->step(kEulaStep).opacity(), 1.0);
    screenshot("licence-fr");

    auto* menu = find<QComboBox>("languageDropdown");
    menu->setCurrentIndex(2);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it. Index 2 is Deutsch in the list checked above.
    emit menu->activated(2);
    EXPECT_TRUE(text->toPlainText().contains("Lizenzvereinbarung"));
    screenshot("licence-de");

    // The same button that led from the introduction to the licence now opens the alert.
    click(button("actionButton"));
    ASSERT_TRUE(waitFor([&] { return delegate_->licenseAlert() != nullptr; }));
    QMessageBox* alert = delegate_->licenseAlert();
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->icon(), QMessageBox::NoIcon);
    // The order matters to the other tests, which press these by index through alertButton(): 0
    // agrees, 1 disagrees and 2 goes back to reading. The titles are French although the licence
    // text was just switched to German.
    QStringList titles;
    for (auto* b : alert->buttons()) titles << b->text();
    EXPECT_EQ(titles, QStringList({"Accepter", "Refuser", "Lire la licence"}));
    EXPECT_TRUE(alert->text().startsWith("Pour poursuivre l'installation"));
    screenshot("licence-alert", alert);

    // Read License: the sheet closes and the licence stays as it was.
    QString before = text->toPlainText();
    click(alertButton(2));
    ASSERT_TRUE(waitFor([&] { return delegate_->licenseAlert() == nullptr; }));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kEulaPane);
    // The text is still the German one chosen before the alert opened.
    EXPECT_EQ(text->toPlainText(), before);
    EXPECT_EQ(terminated_, 0);

    click(button("backButton"));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kIntroductionPane);
    // The introduction appears in French, the preferred language, even after German was picked on
    // the licence pane.
    EXPECT_TRUE(text->toPlainText().contains("Bienvenue"));
}

TEST_F(InstallerWindowTest, DisagreeOrClosingTheWindowQuits) {
    for (bool viaClose : {false, true}) {
        SCOPED_TRACE(viaClose ? "closing the window" : "Disagree");
        // The count belongs to the fixture and makeInstaller() does not clear it, so the second
        // round would otherwise start at 1.
        terminated_ = 0;
        makeInstaller();
        if (viaClose) {
            // No wait follows on this path: terminate must have been called by the time close()
            // returns.
            delegate_->window()->close();
        } else {
            click(button("actionButton"));
            click(button("actionButton"));
            ASSERT_TRUE(waitFor([&] { return delegate_->licenseAlert() != nullptr; }));
            click(alertButton(1));
            ASSERT_TRUE(waitFor([&] { return terminated_ > 0; }));
        }
        // Exactly one call, so that quitting does not run twice through the closing window.
        EXPECT_EQ(terminated_, 1);
        EXPECT_FALSE(delegate_->connected());
        // Destroys this front-end before the next round builds one; assigning over it would leave
        // both alive for a moment.
        delegate_.reset();
    }
    // The captured log spans both rounds, one line from each. The shutdown is logged although no
    // deployer was ever started.
    EXPECT_EQ(logLines("Sending shutdownService").size(), 2u);
}

// Agree starts the deployer; its states and progress show, then the summary; Close
// shuts its status service down.
TEST_F(InstallerWindowTest, FollowsTheDeployerToTheSuccessSummary) {
    makeInstaller({"fr"});
    agree();
    ASSERT_TRUE(waitFor([&] { return delegate_->connected(); }));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kProgressPane);
    EXPECT_EQ(delegate_->rollsetterServiceName(), kDeployerService);

    send("state 15");
    ASSERT_TRUE(waitFor([&] { return text("progressTextField") == "Installation..."; }));
    auto* bar = find<QProgressBar>("progressBar");
    send("progress 40");
    // The bound of 6 s leaves room for several of the window's 1 s polls, which ask for the
    // progress.
    ASSERT_TRUE(waitFor([&] { return bar->value() == 40; }, 6000));
    EXPECT_EQ(bar->maximum(), 100);
    screenshot("progress-determinate");
    send("progress 150");
    // 150 lies outside 0 to 100, so the bar gets the range 0 to 0, which Qt draws as a busy
    // indicator without a value.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() == 0; }, 6000));
    EXPECT_EQ(bar->minimum(), 0);
    screenshot("progress-indeterminate");
    send("progress 100");
    // The maximum is checked along with the value, because the bar must also leave the busy state
    // and get its range of 0 to 100 back.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() == 100 && bar->value() == 100; }, 6000));

    // State 0 is complete and not a failure, which ends the run on the success summary.
    send("state 0");
    ASSERT_TRUE(waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kSummaryPane; }));
    EXPECT_EQ(text("summaryTitle"), "L'installation a réussi.");
    EXPECT_EQ(text("summaryExplanation"), "Le logiciel a été installé.");
    // The label carries its image's name in a dynamic property, which can be compared where a
    // pixmap could not easily be.
    EXPECT_EQ(find<QLabel>("summaryIconButton")->property("imageName").toString(), "Success");
    EXPECT_EQ(button("actionButton")->text(), "Fermer");
    EXPECT_EQ(delegate_->step(kSummaryStep).opacity(), 1.0);
    screenshot("summary-success");

    // On the summary this button closes the installer, and the termination and the dropped
    // connection are checked at once, with no wait.
    click(button("actionButton"));
    EXPECT_EQ(terminated_, 1);
    EXPECT_FALSE(delegate_->connected());
    // The stand-in's service hears it and ends.
    ASSERT_TRUE(waitFor([&] { return !logLines("Shutting down service: ").empty(); }));
    // A log line has four fields separated by tabs, and the service name follows the protocol's
    // closing bracket with no space between.
    EXPECT_EQ(logLines("Sending shutdownService").front(),
              std::string("installer\tinstall\tDebug\tSending shutdownService to service: "
                          "<QOVInstallationStatusProtocol>") +
                  kDeployerService);
    // A finished state is handled once; a second line would mean that a later poll or notice had
    // been acted on after the end.
    EXPECT_EQ(logLines("Updating notification with state: 0").size(), 1u);
    EXPECT_EQ(logLines("Updating notification with state: 0").front(),
              "installer\tinstall\tDebug\tUpdating notification with state: 0 ");
}

TEST_F(InstallerWindowTest, AVanishedDeployerEndsInAFailureSummaryThatStays) {
    // An ASSERT inside a helper returns from that helper alone. This wrapper ends the test as
    // well, so nothing below runs on a window that never got to installing.
    ASSERT_NO_FATAL_FAILURE(installing());
    send("vanish");
    ASSERT_TRUE(waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kSummaryPane; }));
    // The deployer last reported 15, an active state, so the failure comes from the lost
    // connection and not from an answer.
    EXPECT_EQ(delegate_->installerState(), kInstallerStateFailed);
    EXPECT_EQ(text("summaryTitle"), "The installation failed.");
    EXPECT_EQ(text("summaryExplanation"),
              "The software was not installed successfully. Remove the software and re-install.");
    EXPECT_EQ(find<QLabel>("summaryIconButton")->property("imageName").toString(),
              "AlertCautionIcon");
    auto lines = logLines("Installation deployer proxy sent exception. ");
    // One line shows that the window stopped asking after the first failed call.
    ASSERT_EQ(lines.size(), 1u);
    // rfind() with position 0 matches at the start of the line or not at all, which leaves the
    // rest of the message free.
    EXPECT_EQ(lines[0].rfind("installer\tinstall\tError\tInstallation deployer proxy sent "
                             "exception. com.zelmor.do.Error.ConnectionDied",
                             0),
              0u)
        << lines[0];
    screenshot("summary-failure");

    // Later notices change nothing, even from the name's next owner.
    ThreadService next(kDeployerService, qovInstallationStatusProtocol(),
                       [](const dobj::Selector&, const Array&, const dobj::ChildConnection&) {
                           // An active state, so a window that still listened would have a reason
                           // to leave the summary.
                           return Value(int64_t{kInstallerStateInstalling});
                       });
    // Counted before the post, so that one more line proves the notice arrived. Without that, the
    // checks below could pass merely because it was still on its way.
    size_t traced = logLines("handleRollsetterUpdateNotification:").size();
    next.post(kQOVInstallationStatusUpdatedNotification, kStandinFolder.toStdString());
    ASSERT_TRUE(
        waitFor([&] { return logLines("handleRollsetterUpdateNotification:").size() > traced; }));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kSummaryPane);
    EXPECT_EQ(text("summaryTitle"), "The installation failed.");
    EXPECT_FALSE(delegate_->connected());
}

TEST_F(InstallerWindowTest, AnUpdateBeforeTheStartChangesNothing) {
    ThreadService deployer("com.zelmor.test.FakeDeployer", qovInstallationStatusProtocol(),
                           [](const dobj::Selector&, const Array&, const dobj::ChildConnection&) {
                               // If the early update made the window ask, this answer would move
                               // it to another state.
                               return Value(int64_t{kInstallerStateInstalling});
                           });
    makeInstaller();
    click(button("actionButton"));
    deployer.post(kQOVInstallationStatusUpdatedNotification, kStandinFolder.toStdString());
    // Its start notice for another front-end's folder comes after the update, from the
    // same poster: once it is seen, so was the update.
    deployer.post(kQOVInstallationStatusServiceStartedNotification, "/elsewhere",
                  {{kQOVInstallationStatusServiceName, "com.zelmor.test.FakeDeployer"}});
    // The handler logs a start notice even when its object is another folder, which makes the line
    // usable as a marker.
    ASSERT_TRUE(waitFor([&] { return !logLines("handleRollsetterStartNotification:").empty(); }));
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kEulaPane);
    // Succeeded is the value 0, which the front-end holds before it has taken a deployer; here it
    // does not mean that anything was installed.
    EXPECT_EQ(delegate_->installerState(), kInstallerStateSucceeded);
    EXPECT_FALSE(delegate_->connected());
}

// Only the owner of a system name may make the front-end connect to it, and only to
// that name.
TEST_F(InstallerWindowTest, AStartNoticeIsTakenOnlyFromTheOwnerOfASystemName) {
    // 0 is the success state, so a front-end that connects to one of these services goes straight
    // to the summary. That makes a wrongly accepted notice visible in the pane.
    auto answerZero = [](const dobj::Selector&, const Array&, const dobj::ChildConnection&) {
        return Value(0);
    };
    ThreadService system("com.zelmor.test.FakeDeployer", qovInstallationStatusProtocol(),
                         answerZero);
    ThreadService other("com.zelmor.test.Other", qovInstallationStatusProtocol(), answerZero);
    ThreadService foreign("org.example.FakeDeployer", qovInstallationStatusProtocol(), answerZero);
    const std::string object = kStandinFolder.toStdString();
    makeInstaller();
    // The body carries a name that need not be the poster's own, which is what the cases below
    // vary.
    auto notice = [&](const char* name) {
        return Dictionary{{kQOVInstallationStatusServiceName, name}};
    };
    // Posted by someone who owns no system name: dropped unread.
    dobj::NotificationCenter::current().post(kQOVInstallationStatusServiceStartedNotification,
                                             object, notice("com.zelmor.test.FakeDeployer"));
    foreign.post(kQOVInstallationStatusServiceStartedNotification, object,
                 notice("org.example.FakeDeployer"));
    // Posted by the owner of another system name.
    other.post(kQOVInstallationStatusServiceStartedNotification, object,
               notice("com.zelmor.test.FakeDeployer"));
    // The notice from the other system name's owner gets as far as the handler and is logged as
    // ignored; the two before it leave no such line.
    ASSERT_TRUE(
        waitFor([&] { return logLines("Ignored a deployer start notification").size() == 1; }));
    EXPECT_FALSE(delegate_->connected());
    EXPECT_EQ(delegate_->currentPane(), QOVAppDelegate::kIntroductionPane);

    // The owner of the system name it names: taken (and its 0 ends the run).
    system.post(kQOVInstallationStatusServiceStartedNotification, object,
                notice("com.zelmor.test.FakeDeployer"));
    ASSERT_TRUE(waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kSummaryPane; }));
    EXPECT_EQ(delegate_->installerState(), kInstallerStateSucceeded);
    EXPECT_EQ(delegate_->rollsetterServiceName(), "com.zelmor.test.FakeDeployer");
    EXPECT_EQ(logLines("Ignored a deployer start notification").size(), 1u);
    // Of the four notices posted, two were dropped before the handler. The handler saw the ignored
    // one and the accepted one.
    EXPECT_EQ(logLines("handleRollsetterStartNotification:").size(), 2u);
}

TEST_F(InstallerWindowTest, TheLicenceIsSavedAsUtf8TextAndAFailedSaveIsShown) {
    makeInstaller({"fr"});
    click(button("actionButton"));
    const QString expected = find<QTextBrowser>("textViewContainer")->toPlainText();
    const QString saved = QString::fromStdString(dir_) + "/saved";
    // Makes the folder saved as well as blocked.txt inside it, a directory with the very name the
    // third case would write to.
    QDir().mkpath(saved + "/blocked.txt");
    // The suffix .txt is added when the chosen name lacks it: licence becomes licence.txt, while
    // copie.txt stays as it is.
    struct Case {
        QString chosen;
        QString written;
        bool ok;
    } cases[] = {
        {QString::fromStdString(dir_) + "/licence", QString::fromStdString(dir_) + "/licence.txt",
         true},
        {QString::fromStdString(dir_) + "/copie.txt", QString::fromStdString(dir_) + "/copie.txt",
         true},
        // A folder stands where the file would go.
        {saved + "/blocked", saved + "/blocked.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        click(button("saveButton"));
        ASSERT_TRUE(waitFor([&] { return delegate_->savePanel() != nullptr; }));
        QFileDialog* panel = delegate_->savePanel();
        EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
        panel->selectFile(c.chosen);
        // accept() is a protected slot in QFileDialog, so it is called by name through the
        // meta-object system.
        QMetaObject::invokeMethod(panel, "accept");
        ASSERT_TRUE(waitFor([&] { return delegate_->savePanel() == nullptr; }));
        auto* failed = delegate_->window()->findChild<QMessageBox*>("saveFailedAlert");
        if (c.ok) {
            QFile file(c.written);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), expected.toUtf8());
            // For copie.txt this rules out a doubled suffix, a file called copie.txt.txt.
            EXPECT_FALSE(QFile::exists(c.written + ".txt"));
            EXPECT_EQ(failed, nullptr);
        } else {
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->text(), "La licence n'a pas pu être enregistrée.");
            // The path shown is the one with the suffix added, not the name that was chosen, and
            // the reason follows the colon.
            EXPECT_TRUE(failed->informativeText().startsWith(c.written + ": "));
            screenshot("save-failed-alert", failed);
            failed->close();
            EXPECT_EQ(logLines("Cannot save the license to " + c.written.toStdString()).size(), 1u);
        }
    }
    // Guards the comparisons above, which would also hold if the text view and the saved files
    // were both empty.
    EXPECT_TRUE(expected.contains("Contrat de licence"));
}

TEST_F(InstallerWindowTest, AFailedStartLeavesTheLicenceForAnotherTry) {
    struct Case {
        // Stands in front of the deployer's command line. For the shell cases the last "sh"
        // becomes $0 and whatever is appended lands in the positional parameters, which the script
        // ignores, so the exit code is the whole answer.
        std::vector<std::string> prefix;
        std::string line;
    } cases[] = {
        // pkexec's answer to a dismissed dialog, and to a refusal.
        {{"/bin/sh", "-c", "exit 126", "sh"}, "Authentication failed. Result: 126"},
        {{"/bin/sh", "-c", "exit 127", "sh"}, "Authentication failed. Result: 127"},
        // No launcher at all.
        {{"/nonexistent/pkexec"}, "Authentication failed. Result: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        makeInstaller({"en"}, c.prefix);
        agree();
        // The log is awaited before the pane, because the licence pane was already current when
        // Agree was clicked. Waiting for the pane alone could succeed before the start had failed.
        ASSERT_TRUE(waitFor([&] { return !logLines(c.line).empty(); }));
        ASSERT_TRUE(waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kEulaPane; }));
        EXPECT_EQ(logLines(c.line).back(), "installer\tinstall\tDebug\t" + c.line);
        // A failed start must not quit the installer, so that the user can agree again.
        EXPECT_EQ(terminated_, 0);
        delegate_.reset();
    }
}

// A deployer that stops answering holds the window for the reply time-out; then the
// run ends as failed.
TEST_F(InstallerWindowTest, ADeployerThatStopsAnsweringFailsAfterTheTimeout) {
    makeInstaller();
    agree();
    ASSERT_TRUE(waitFor([&] { return delegate_->connected(); }));
    send("stall");
    // Longer than the usual 10 s, so that the deployer's reply time-out fits inside the wait.
    ASSERT_TRUE(
        waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kSummaryPane; }, 15000));
    EXPECT_EQ(text("summaryTitle"), "The installation failed.");
    auto lines = logLines("Installation deployer proxy sent exception. ");
    ASSERT_EQ(lines.size(), 1u);
    // The error is a time-out here, unlike the ConnectionDied of a deployer that vanishes.
    EXPECT_NE(lines[0].find("com.zelmor.do.Error.Timeout"), std::string::npos) << lines[0];
}

// A deployer whose main work ended in an active state answers "failed".
TEST_F(InstallerWindowTest, AnActiveStateAfterTheDeployerEndedShowsTheFailure) {
    ASSERT_NO_FATAL_FAILURE(installing());
    send("complete");
    ASSERT_TRUE(waitFor([&] { return delegate_->currentPane() == QOVAppDelegate::kSummaryPane; }));
    EXPECT_EQ(delegate_->installerState(), kInstallerStateFailed);
    EXPECT_EQ(text("summaryTitle"), "The installation failed.");
    EXPECT_EQ(logLines("Internal error. The current state is an active state").size(), 1u);
}
