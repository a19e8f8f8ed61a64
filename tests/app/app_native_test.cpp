// Start-up: the single-instance rule and what the application object shows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/main_dlg.h"
#include "platform/dialog_template.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"

namespace {

// Drives CDownloaderApp through InitInstance and ExitInstance on the scripted platform, where a
// modal driver callback plays the user inside a dialog. A test sets its driver before
// InitInstance, because the main dialog opens and closes within that call. What happened is
// gathered in locals and in the platform's lists of shown dialogs and messages, then checked
// afterwards. The scripted state outlives a test, so it is reset before and after each one.
// OtherInstance plays the competing process by holding the mutex.
class Startup : public testing::Test {
protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { scripted::Reset(); }
    // The application showed one message box, of its own, under its title.
    static void ExpectOneApplicationBox(const CDownloaderApp& app, const wchar_t* text, unsigned style) {
        const std::vector<scripted::ShownMessage> shown = scripted::ShownMessages();
        // ASSERT leaves only this helper, not the calling test; it keeps shown[0] from being read
        // when no box was shown.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, text);
        EXPECT_EQ(shown[0].style, style);
        EXPECT_TRUE(shown[0].fromApplication);
        EXPECT_EQ(shown[0].caption, app.GetTitle());
    }
};

// Holds "vexlor_mutex" on its own thread, as a first instance would.
class OtherInstance {
public:
    OtherInstance() : m_thread([this] { Run(); }) {
        // Returns only once Run has taken the mutex, so an application started next is certain to
        // find it held.
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [this] { return m_owned; });
    }
    ~OtherInstance() {
        {
            // The lock is dropped before the join: Run must take m_lock again to leave its wait,
            // so joining while holding it would deadlock.
            std::lock_guard<std::mutex> g(m_lock);
            m_quit = true;
        }
        m_cv.notify_all();
        // After the join the mutex is released and closed, which lets a test start the application
        // right after this object's scope ends.
        m_thread.join();
    }

private:
    void Run() {
        HANDLE mutex = PlatformCreateMutex(L"vexlor_mutex");
        PlatformWaitForObject(mutex, 0);
        std::unique_lock<std::mutex> lock(m_lock);
        m_owned = true;
        m_cv.notify_all();
        // Waiting gives up m_lock, so the constructor can see m_owned and the destructor can set
        // m_quit. The same thread then releases the mutex it took.
        m_cv.wait(lock, [this] { return m_quit; });
        PlatformReleaseMutex(mutex);
        PlatformCloseHandle(mutex);
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_owned = false;
    bool m_quit = false;
    // Members are initialised in declaration order, so the thread stays last: Run uses the lock,
    // the condition and both flags at once.
    std::thread m_thread;
};

TEST_F(Startup, FirstInstanceRunsTheMainDialogAndEnds) {
    int mainDialogs = 0;
    scripted::SetModalDriver([&](CDialog& dlg) {
        if (dlg.TemplateId() != IDD_MAIN) return;
        ++mainDialogs;
        EXPECT_EQ(CWinApp::Current()->m_pMainWnd, &dlg) << "application boxes are owned by the dialog";
        scripted::Click(dlg, IDC_EXIT);
    });
    CDownloaderApp app;
    EXPECT_FALSE(app.InitInstance()) << "the program has no message loop of its own";
    app.ExitInstance();
    EXPECT_EQ(mainDialogs, 1);
    // Other boxes are allowed here; only the second-instance warning must be absent.
    for (const scripted::ShownMessage& m : scripted::ShownMessages())
        EXPECT_NE(m.text, L"Application already running!");
}

TEST_F(Startup, HandsTheDialogTemplatesToThePlatformFirst) {
    // As a process starts: the platform knows no template yet.
    PlatformSetDialogTemplates({nullptr, nullptr});
    // Declared before the application, so it runs after the application is destroyed and leaves
    // later tests with templates again.
    struct Restore {
        ~Restore() { UseDialogTemplates(); }
    } restore;
    bool exitShown = false;
    size_t zoomEntries = 0;
    scripted::SetModalDriver([&](CDialog& dlg) {
        if (dlg.TemplateId() != IDD_MAIN) return;
        exitShown = scripted::HasControl(dlg, IDC_EXIT);
        zoomEntries = scripted::ListItems(dlg, IDC_ZOOM).size();
        scripted::Click(dlg, IDC_EXIT);
    });
    CDownloaderApp app;
    app.InitInstance();
    app.ExitInstance();
    EXPECT_TRUE(exitShown) << "the main dialog was built from its template";
    // One entry for each zoom level from 0 to 18.
    EXPECT_EQ(zoomEntries, 19u) << "the zoom list was filled from the template's data";
}

TEST_F(Startup, SecondInstanceWarnsAndEndsWithoutADialog) {
    OtherInstance first;
    bool dialogShown = false;
    scripted::SetModalDriver([&](CDialog&) { dialogShown = true; });
    CDownloaderApp app;
    EXPECT_FALSE(app.InitInstance());
    app.ExitInstance();
    EXPECT_FALSE(dialogShown);
    ExpectOneApplicationBox(app, L"Application already running!", kBoxOkWarning);
}

TEST_F(Startup, TheNextStartRunsOnceTheFirstHasEnded) {
    { OtherInstance first; }
    int mainDialogs = 0;
    scripted::SetModalDriver([&](CDialog& dlg) {
        if (dlg.TemplateId() == IDD_MAIN) ++mainDialogs;
    });
    CDownloaderApp app;
    app.InitInstance();
    app.ExitInstance();
    EXPECT_EQ(mainDialogs, 1);
}

TEST_F(Startup, MainDialogThatCannotBeCreatedIsReportedBeforeTheEnd) {
    scripted::FailNextModal(IDD_MAIN);
    CDownloaderApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.m_pMainWnd, nullptr) << "the box must not be owned by a dialog that never opened";
    app.ExitInstance();
    EXPECT_TRUE(scripted::ShownDialogs().empty());
    ExpectOneApplicationBox(app, L"The main window could not be created.", kBoxOk);
}

TEST_F(Startup, EveryWayOfClosingTheMainDialogEndsWithoutABox) {
    // Exit, Escape and the close box: OK or Cancel, never a message.
    const std::function<void(CDialog&)> closes[] = {
        [](CDialog& dlg) { scripted::Click(dlg, IDC_EXIT); },
        [](CDialog& dlg) { scripted::PressEscape(dlg); },
        [](CDialog& dlg) { dlg.EndDialog(kIdOk); },
    };
    for (const auto& close : closes) {
        // Clears the previous round's records, so the count of one dialog below belongs to this
        // way of closing alone.
        scripted::Reset();
        scripted::SetModalDriver([&](CDialog& dlg) {
            if (dlg.TemplateId() == IDD_MAIN) close(dlg);
        });
        CDownloaderApp app;
        app.InitInstance();
        app.ExitInstance();
        EXPECT_EQ(scripted::ShownDialogs().size(), 1u);
        for (const scripted::ShownMessage& m : scripted::ShownMessages())
            EXPECT_NE(m.text, L"The main window could not be created.");
    }
}

TEST_F(Startup, TitleIsTheExecutableNameWithoutExtension) {
    CDownloaderApp app;
    EXPECT_EQ(app.GetTitle(), L"test_app");
}

}  // namespace
