// What the geo dialog tests share: a main dialog opened in a temporary working
// folder with a tile server address that refuses connections, so that no test
// ever reaches beyond the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "download/tile_store.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "tests/support/paths.h"

// Failure messages show the text, not the pointer.
inline void PrintTo(const CString& text, std::ostream* os) { *os << '"' << text.ToUtf8() << '"'; }

namespace geotest {

// Nothing listens on port 1 of the loopback interface: every fetch is refused.
inline const wchar_t* kRefusingServer = L"http://127.0.0.1:1/";

inline const wchar_t* kServerMessage = L"Wrong server address format. Address must begin with 'http://'";
inline const wchar_t* kLatitudeMessage = L"Wrong latitude value!\nLat: +85...-85";
inline const wchar_t* kLongitudeMessage = L"Wrong longitude value!\nLon: +180...-180";
inline const wchar_t* kRangeMessage = L"Wrong range value!\nRange: 0...40000";
inline const wchar_t* kContentMessage = L"URL error! File skipped.";
inline const wchar_t* kConnectionMessage =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";
inline const wchar_t* kFileMessage = L"File error!";

class DialogTest : public testing::Test {
protected:
    void SetUp() override {
        scripted::Reset();
        ASSERT_TRUE(dlg.Create());
        // The start-up Calculate stays queued: it would use a built-in server.
        dlg.m_strWorkDir = WithSeparator(CString::FromUtf8(work.path()));
        scripted::Type(dlg, IDC_SERVER, kRefusingServer);
    }
    void TearDown() override { scripted::Reset(); }

    // Messages shown since the last call.
    std::vector<scripted::ShownMessage> NewMessages() {
        const std::vector<scripted::ShownMessage> all = scripted::ShownMessages();
        std::vector<scripted::ShownMessage> fresh(all.begin() + static_cast<long>(m_seen), all.end());
        m_seen = all.size();
        return fresh;
    }

    std::string CenterFile() const { return work.path() + "/center.png"; }

    CString Text(int id) const { return dlg.GetItemText(id); }

    void TypeCenter(const wchar_t* lat, const wchar_t* lon, const wchar_t* range = L"5.0") {
        scripted::Type(dlg, IDC_LATITUDE, lat);
        scripted::Type(dlg, IDC_LONGITUDE, lon);
        scripted::Type(dlg, IDC_RANGE, range);
    }

    testpaths::TempDir work;
    CMainDlg dlg;

private:
    size_t m_seen = 0;
};

}  // namespace geotest
