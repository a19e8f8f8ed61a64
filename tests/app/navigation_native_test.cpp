// The six navigation buttons through the dialog: the new center in the fields,
// the zoom in the member and the list, and the one Calculate that follows.
#include <gtest/gtest.h>

#include <cwchar>

#include "tests/app/geo_dialog.h"

namespace {

using geotest::DialogTest;

struct Press {
    const char* name;
    int button;
    int zoom;
    const wchar_t *lat, *lon;
    int newZoom, column, row;
    const wchar_t *latShown, *lonShown;
};

class Navigation : public DialogTest {
protected:
    // Calculates once at zoom through the list, as a user would, then types the
    // center the press starts from.
    void StartAt(int zoom, const wchar_t* lat, const wchar_t* lon) {
        TypeCenter(L"0", L"0", L"0");
        ASSERT_TRUE(scripted::ChooseListEntry(dlg, IDC_ZOOM, zoom));
        ASSERT_EQ(dlg.m_nZoom, zoom);
        scripted::Type(dlg, IDC_LATITUDE, lat);
        scripted::Type(dlg, IDC_LONGITUDE, lon);
        NewMessages();
    }

    // Presses the button from the press's start: the center shown, the zoom
    // in the member and the list, the tile Calculate found the center in,
    // and exactly that one Calculate (selecting the zoom by program raised
    // no second).
    void PressAndCheck(const Press& p) {
        StartAt(p.zoom, p.lat, p.lon);
        EXPECT_TRUE(scripted::Click(dlg, p.button)) << p.name;
        EXPECT_EQ(Text(IDC_LATITUDE), p.latShown) << p.name;
        EXPECT_EQ(Text(IDC_LONGITUDE), p.lonShown) << p.name;
        EXPECT_EQ(dlg.m_nZoom, p.newZoom) << p.name;
        EXPECT_EQ(dlg.GetItemSelection(IDC_ZOOM), p.newZoom) << p.name;
        EXPECT_EQ(dlg.m_nCenterX, p.column) << p.name;
        EXPECT_EQ(dlg.m_nCenterY, p.row) << p.name;
        const auto shown = NewMessages();
        ASSERT_EQ(shown.size(), 1u) << p.name;
        EXPECT_EQ(shown[0].text, geotest::kConnectionMessage) << p.name;
    }
};

TEST_F(Navigation, WorkedExamples) {
    const Press presses[] = {
        {"up", IDC_UP, 10, L"47.5", L"19.05", 10, 566, 357, L"47.635649", L"19.160156"},
        {"down", IDC_DOWN, 10, L"47.5", L"19.05", 10, 566, 359, L"47.159706", L"19.160156"},
        {"left", IDC_LEFT, 10, L"47.5", L"19.05", 10, 565, 358, L"47.398215", L"18.808594"},
        {"right", IDC_RIGHT, 10, L"47.5", L"19.05", 10, 567, 358, L"47.398215", L"19.511719"},
        {"zoom in", IDC_ZOOM_IN, 10, L"47.5", L"19.05", 11, 1132, 716, L"47.457775", L"19.072266"},
        {"zoom out", IDC_ZOOM_OUT, 10, L"47.5", L"19.05", 9, 283, 179, L"47.278691", L"19.335938"},
    };
    for (const Press& p : presses) {
        PressAndCheck(p);
        CString url;
        url.Format(L"http://127.0.0.1:1/%d/%d/%d.png", p.newZoom, p.column, p.row);
        EXPECT_EQ(Text(IDC_TILE_URL), url) << p.name;
    }
}

TEST_F(Navigation, EdgesOfTheGrid) {
    const Press presses[] = {
        {"left wraps", IDC_LEFT, 6, L"0", L"-179", 6, 63, 32, L"-2.807993", L"177.187500"},
        {"right wraps", IDC_RIGHT, 6, L"0", L"179", 6, 0, 32, L"-2.807993", L"-177.187500"},
        {"up in row 0", IDC_UP, 6, L"85", L"0", 6, 32, 0, L"84.796245", L"2.812500"},
        {"up at zoom 9", IDC_UP, 9, L"85", L"0", 9, 256, 0, L"85.000000", L"0.351562"},
        {"up at zoom 10", IDC_UP, 10, L"85.000000", L"0.175781", 10, 512, 1, L"85.000000", L"0.175781"},
        {"down in the last row", IDC_DOWN, 6, L"-85", L"0", 6, 32, 63, L"-84.796245", L"2.812500"},
        {"zoom out at 0", IDC_ZOOM_OUT, 0, L"47.5", L"19.05", 0, 0, 0, L"0.000000", L"0.000000"},
        {"right at 0", IDC_RIGHT, 0, L"-85", L"-180", 0, 0, 0, L"0.000000", L"0.000000"},
        {"zoom in from 0", IDC_ZOOM_IN, 0, L"47.5", L"19.05", 1, 1, 0, L"42.525564", L"90.000000"},
        {"zoom in at 18", IDC_ZOOM_IN, 18, L"47.5", L"19.05", 18, 144943, 91666, L"47.500040", L"19.049606"},
        // Longitude 180 counts as the last column for up, down and zoom.
        {"up from 180", IDC_UP, 6, L"0", L"180", 6, 63, 31, L"2.807993", L"177.187500"},
        {"zoom in from 180", IDC_ZOOM_IN, 6, L"0", L"180", 7, 127, 64, L"-1.405686", L"178.593750"},
        {"left from 180", IDC_LEFT, 6, L"0", L"180", 6, 63, 32, L"-2.807993", L"177.187500"},
        {"right from 180", IDC_RIGHT, 6, L"0", L"180", 6, 0, 32, L"-2.807993", L"-177.187500"},
        // Texts without a number read as 0. A latitude beyond 90 has no row:
        // it is taken as row 0, and the center lands within the grid.
        {"text", IDC_UP, 10, L"abc", L"", 10, 512, 511, L"0.175780", L"0.175781"},
        {"beyond the pole", IDC_DOWN, 6, L"95", L"0", 6, 32, 1, L"84.260310", L"2.812500"},
    };
    for (const Press& p : presses) PressAndCheck(p);
}

// Repeated presses of up at a high zoom climb north until latitude 85, and stay
// there: the northernmost rows are never the center.
TEST_F(Navigation, RepeatedUpStopsAtEightyFive) {
    StartAt(12, L"84.9", L"19.05");
    double last = 84.9;
    int presses = 0;
    while (Text(IDC_LATITUDE) != L"85.000000" && presses < 50) {
        EXPECT_TRUE(scripted::Click(dlg, IDC_UP));
        const double lat = std::wcstod(Text(IDC_LATITUDE), nullptr);
        EXPECT_GT(lat, last) << presses;
        last = lat;
        ++presses;
    }
    ASSERT_EQ(Text(IDC_LATITUDE), L"85.000000");
    EXPECT_GT(presses, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(scripted::Click(dlg, IDC_UP));
        EXPECT_EQ(Text(IDC_LATITUDE), L"85.000000") << i;
        EXPECT_GT(dlg.m_nCenterY, 0) << i;
    }
    EXPECT_EQ(NewMessages().size(), static_cast<size_t>(presses + 3));
}

// The fields are rewritten before Calculate, which then reports whatever it
// refuses.
TEST_F(Navigation, FieldsAreWrittenEvenWhenCalculateFails) {
    StartAt(10, L"47.5", L"19.05");
    scripted::Type(dlg, IDC_SERVER, L"ftp://127.0.0.1/");
    EXPECT_TRUE(scripted::Click(dlg, IDC_UP));
    EXPECT_EQ(Text(IDC_LATITUDE), L"47.635649");
    EXPECT_EQ(Text(IDC_LONGITUDE), L"19.160156");
    auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kServerMessage);

    // A longitude beyond the grid stays beyond it, and Calculate refuses it
    // after the step has written it.
    scripted::Type(dlg, IDC_SERVER, geotest::kRefusingServer);
    scripted::Type(dlg, IDC_LONGITUDE, L"200");
    EXPECT_TRUE(scripted::Click(dlg, IDC_DOWN));
    EXPECT_EQ(Text(IDC_LONGITUDE), L"199.863281");
    shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kLongitudeMessage);
    // Right wraps it back.
    EXPECT_TRUE(scripted::Click(dlg, IDC_RIGHT));
    EXPECT_EQ(Text(IDC_LONGITUDE), L"-179.824219");
    shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kConnectionMessage);
}

// Navigation works at the zoom of the last accepted Calculate and selects it
// in the list again, even after the list was changed to a zoom that a refused
// server kept from being taken.
TEST_F(Navigation, WorksAtTheLastAcceptedZoom) {
    StartAt(10, L"47.5", L"19.05");
    scripted::Type(dlg, IDC_SERVER, L"127.0.0.1");
    EXPECT_TRUE(scripted::ChooseListEntry(dlg, IDC_ZOOM, 13));
    EXPECT_EQ(dlg.m_nZoom, 10);
    scripted::Type(dlg, IDC_SERVER, geotest::kRefusingServer);
    NewMessages();
    EXPECT_TRUE(scripted::Click(dlg, IDC_UP));
    EXPECT_EQ(Text(IDC_LATITUDE), L"47.635649");
    EXPECT_EQ(dlg.GetItemSelection(IDC_ZOOM), 10);
    EXPECT_EQ(dlg.m_nZoom, 10);
    EXPECT_EQ(NewMessages().size(), 1u);
}

// "nan" and "inf" in the fields: the step still gives a defined center, and
// Calculate refuses nothing it should not.
TEST_F(Navigation, NonFiniteFieldsGiveADefinedCenter) {
    const wchar_t* texts[] = {L"nan", L"inf", L"-inf", L"1e999"};
    for (const wchar_t* t : texts) {
        StartAt(6, t, L"10");
        EXPECT_TRUE(scripted::Click(dlg, IDC_LEFT));
        const double lat = std::wcstod(Text(IDC_LATITUDE), nullptr);
        EXPECT_LE(lat, 85.0) << CString(t).ToUtf8();
        EXPECT_GE(lat, -85.0) << CString(t).ToUtf8();
        const auto shown = NewMessages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, geotest::kConnectionMessage) << CString(t).ToUtf8();
    }
}

}  // namespace
