// What the window tests share: the service-client fixture (private bus, root prefix,
// log capture), a front-end on the offscreen platform whose bundle is the stand-in
// deployer's folder (so it finds "Rollsetter" beside it and hears the stand-in's
// notices), a FIFO of commands for the stand-in, waits on Qt events, and
// screenshots saved as PNG files under <build>/artifacts/installer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <memory>
#include <string>

#include "QtWait.h"
#include "foundation/core/UniqueFd.h"
#include "installer/QOVAppDelegate.h"
#include "services/ipc/ipc_fixture.h"

inline const QString kStandinFolder = ZELMOR_BINARY_DIR "/standins/rollsetter";
inline const std::string kInstallerResources = ZELMOR_SOURCE_DIR "/resources/installer";
inline const QString kArtifacts = ZELMOR_BINARY_DIR "/artifacts/installer";
inline constexpr const char* kDeployerService = "com.zelmor.installer.deployer.status";

class InstallerWindowTest : public IpcTest {
  protected:
    void SetUp() override {
        IpcTest::SetUp();
        // In a folder of its own: a file dialog that lists the FIFO's folder would read it.
        std::filesystem::create_directories(dir_ + "/fifo");
        fifo_ = dir_ + "/fifo/commands";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // Held open for writing, so the stand-in's read end sees no end until the test's.
        commands_ = foundation::UniqueFd(open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(commands_);
    }

    void TearDown() override {
        delegate_.reset();
        commands_ = {};  // the stand-in ends with its commands
        IpcTest::TearDown();
    }

    // A front-end with the given preferred languages and launcher prefix (none: the
    // stand-in is started directly, reading this test's commands).
    void makeInstaller(QStringList preferred = {"en"}, std::vector<std::string> prefix = {}) {
        InstallerEnvironment env;
        env.bundlePath = kStandinFolder;
        env.resourcesDirectory = kInstallerResources;
        env.preferredLanguages = std::move(preferred);
        env.launcher = RollsetterLauncher(std::move(prefix), {"--commands", fifo_});
        env.terminate = [this] { ++terminated_; };
        delegate_ = std::make_unique<QOVAppDelegate>(std::move(env));
        delegate_->window()->show();
        delegate_->applicationDidFinishLaunching();
    }

    template <typename T>
    T* find(const char* name) const {
        return delegate_->window()->findChild<T*>(name);
    }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }
    QAbstractButton* button(const char* name) const { return find<QPushButton>(name); }

    // Generous bounds: under a loaded machine the stand-in and the bus are slow to start.
    static ::testing::AssertionResult waitFor(const std::function<bool()>& done, int ms = 10000) {
        return zelmor_test::waitUntil(done, std::chrono::milliseconds(ms),
                                      "the installer window's awaited state", turnQtEvents);
    }

    void click(QAbstractButton* b) {
        ASSERT_TRUE(b && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
    }

    void send(const std::string& command) {
        std::string line = command + "\n";
        ASSERT_EQ(write(commands_.get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }

    // From the introduction: Continue, then Agree in the licence alert.
    void agree() {
        click(button("actionButton"));
        click(button("actionButton"));
        ASSERT_TRUE(waitFor([&] { return delegate_->licenseAlert() != nullptr; }));
        click(alertButton(0));
    }

    // An English front-end whose deployer runs and reports "Installing".
    void installing() {
        makeInstaller();
        agree();
        ASSERT_TRUE(waitFor([&] { return delegate_->connected(); }));
        send("state 15");
        ASSERT_TRUE(waitFor([&] { return text("progressTextField") == "Installing..."; }));
    }

    QAbstractButton* alertButton(int index) const {
        auto buttons = delegate_->licenseAlert()->buttons();
        // buttons() gives them in the order they were added.
        return index < buttons.size() ? buttons[index] : nullptr;
    }

    // The window as it looks, with an open window-modal `sheet` drawn over it.
    void screenshot(const QString& name, QWidget* sheet = nullptr) const {
        QDir().mkpath(kArtifacts);
        QPixmap picture = delegate_->window()->grab();
        if (sheet) {
            QPixmap over = sheet->grab();
            QPainter painter(&picture);
            painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
            painter.drawPixmap((picture.width() - over.width()) / 2, 24, over);
        }
        ASSERT_TRUE(picture.save(kArtifacts + "/" + name + ".png"));
    }

    std::string fifo_;
    foundation::UniqueFd commands_;
    std::unique_ptr<QOVAppDelegate> delegate_;
    int terminated_ = 0;
};
