// The real dialog under wine, with real Unix links planted in its save
// folder as a Linux user sharing it could: a zoom or column folder that leads
// elsewhere ends the run with "File error!", and nothing where it leads is
// made or changed. wine shows such a link as a reparse point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "download/tile_store.h"
#include "platform/app.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "res/resource.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/wine/gui_support.h"
#include "tests/wine/main_dialog_fixture.h"

namespace {

class FolderLinksGui : public gui::MainDialogFixture {};

std::string ReadAll(const std::string& path) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (PlatformReadWholeFile(CString::FromUtf8(path), 1 << 20, &data, &size) != kReadOk) return "<none>";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    PlatformHeapFree(data);
    return bytes;
}

// The names below folder, "a\\b" for those in folders ("a\\" for a folder).
void List(const std::string& folder, const std::string& prefix, std::vector<std::string>* out) {
    std::vector<CString> names;
    if (!PlatformListFolder(CString::FromUtf8(folder), &names)) return;
    for (const CString& name : names) {
        const std::string path = folder + "\\" + name.ToUtf8();
        std::vector<CString> inner;
        if (PlatformListFolder(CString::FromUtf8(path), &inner)) {
            out->push_back(prefix + name.ToUtf8() + "\\");
            List(path, prefix + name.ToUtf8() + "\\", out);
        } else {
            out->push_back(prefix + name.ToUtf8());
        }
    }
}

}  // namespace

TEST_F(FolderLinksGui, AZoomOrColumnFolderThatIsALinkEndsTheRunWithTheFileError) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    // Zoom 6 around longitude -180: the walk begins with column 63 (the wrapped -1).
    const struct {
        const char* link;    // below the save folder
        const char* victim;  // below the folder it leads to: what the first tile would replace
    } cases[] = {
        {"6", "63\\30.png"},
        {"6\\63", "30.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        testpaths::TempDir dir;
        gui::Answerer answerer;
        const std::string save = dir.path() + "\\tiles", outside = dir.path() + "\\outside";
        const std::string victim = outside + "\\" + c.victim, link = save + "\\" + c.link;
        ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(victim.substr(0, victim.rfind('\\')))));
        ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(link.substr(0, link.rfind('\\')))));
        {
            CFile f;
            ASSERT_TRUE(f.Open(CString::FromUtf8(victim), CFile::modeCreate | CFile::modeWrite));
            f.Write("precious", 8);
            f.Close();
        }
        std::string why;
        ASSERT_TRUE(testpaths::PlantFolderLink(link, outside, &why)) << why;
        ASSERT_NE(::GetFileAttributesW(CString::FromUtf8(link)) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        std::vector<std::string> before;
        List(outside, "", &before);

        // The settings file goes to the test's folder, not the working directory.
        dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
        dlg.m_strSavePath = CString::FromUtf8(save + "\\");
        TypeArea(server.BaseUrlW(), L"0", L"-180", L"1000", 6);
        dlg.OnStart();
        ASSERT_TRUE(dlg.m_bBusy);
        ASSERT_TRUE(gui::PumpUntil([&] { return !dlg.m_bBusy; }, 60000));
        gui::PumpFor(200);

        const std::vector<gui::Box> shown = answerer.Shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, L"File error!");
        EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"");
        std::vector<std::string> after;
        List(outside, "", &after);
        EXPECT_EQ(after, before) << "something was made beyond the link";
        EXPECT_EQ(ReadAll(victim), "precious");
        EXPECT_EQ(dlg.GetItemText(IDC_START), L"Start");
    }
}
