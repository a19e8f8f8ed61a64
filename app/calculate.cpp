// Calculate: read and check the inputs, compute the tile window, show the
// summary and preview the center tile.
#include "app/calculate_messages.h"
#include "app/center_fetch.h"
#include "app/main_dlg.h"
#include "app/server_text.h"
#include "geo/area.h"
#include "geo/field_number.h"
#include "platform/file.h"
#include "res/resource.h"

void CMainDlg::OnCalculate() {
    if (ComputeArea()) ShowAreaSummary();
}

void CMainDlg::OnSelchangeZoom() { OnCalculate(); }

// Each input is rewritten in its fixed format before it is checked; the first
// failing check reports and ends the run, leaving the members written so far.
// The center, the window, the count and the size change only on success.
int CMainDlg::ComputeArea() {
    m_strServer = GetItemText(IDC_SERVER);
    // Refused before anything is sent: a text that could not head a request
    // line as it stands is a bad server address too.
    if (!ServerTextAccepted(m_strServer)) {
        ShowMessage(kServerMessage, kBoxOk);
        return 0;
    }
    const CString server = WithTrailingSlash(m_strServer);
    if (server != m_strServer) {
        m_strServer = server;
        SetItemText(IDC_SERVER, m_strServer);
    }

    // The list holds "0" to "18" in order: the index is the zoom level.
    m_nZoom = GetItemSelection(IDC_ZOOM);

    const double lat = ReadFieldNumber(GetItemText(IDC_LATITUDE));
    SetItemText(IDC_LATITUDE, FormatFixed(lat, 6));
    if (!LatitudeAccepted(lat)) {
        ShowMessage(kLatitudeMessage, kBoxOk);
        return 0;
    }

    const double lon = ReadFieldNumber(GetItemText(IDC_LONGITUDE));
    SetItemText(IDC_LONGITUDE, FormatFixed(lon, 6));
    if (!LongitudeAccepted(lon)) {
        ShowMessage(kLongitudeMessage, kBoxOk);
        return 0;
    }

    m_dRange = ReadFieldNumber(GetItemText(IDC_RANGE));
    SetItemText(IDC_RANGE, FormatFixed(m_dRange, 1));
    if (!RangeAccepted(m_dRange)) {
        ShowMessage(kRangeMessage, kBoxOk);
        return 0;
    }

    // The parsed values, not the rounded texts.
    const TileArea area = ComputeTileArea(lat, lon, m_dRange, m_nZoom);
    m_nCenterX = area.centerX;
    m_nCenterY = area.centerY;
    m_nMinX = area.minX;
    m_nMaxX = area.maxX;
    m_nMinY = area.minY;
    m_nMaxY = area.maxY;
    m_nTileCount = area.tileCount;
    m_dSizeMB = area.sizeMB;
    return 1;
}

namespace {

// The file is only a carrier for the preview. It may not exist (a file
// error, or a content error the fetcher has cleaned up): that is fine.
void RemoveCenterFile(const CString& path) {
    try {
        CFile::Remove(path);
    } catch (const CFileException&) {
    }
}

}  // namespace

// The three fields are set before the fetch, so they are current whatever the
// fetch gives; after a failure the preview keeps its previous picture.
//
// The dialog goes on handling the user's input while the tile comes. A
// Calculate that runs meanwhile (the button, a navigation button, the zoom
// list, Start) wants its own center: it gives this fetch up at once, and this
// one then ends showing nothing and returns 0, so a Start waiting here starts
// no run.
int CMainDlg::ShowAreaSummary() {
    CString text;
    text.Format(L"%d", m_nTileCount);
    SetItemText(IDC_TILE_COUNT, text);
    text.Format(L"%.2f MB", m_dSizeMB);
    SetItemText(IDC_TOTAL_SIZE, text);
    CString url;
    url.Format(L"%ls%d/%d/%d.png", static_cast<const wchar_t*>(m_strServer), m_nZoom, m_nCenterX, m_nCenterY);
    SetItemText(IDC_TILE_URL, url);

    const CString path = m_strWorkDir + L"center.png";
    // The earlier fetch is over before this one begins: it cannot put its
    // tile into the file after this one's.
    if (m_centerFetch) {
        m_centerFetch->Abandon();
        m_centerFetch->Wait();
    }
    const std::shared_ptr<CenterFetch> fetch = CenterFetch::Start(*this, url, path);
    m_centerFetch = fetch;
    const BOOL done = RunMessagesUntil([&fetch] { return fetch->Done(); });
    // Given up by a newer Calculate, which has shown its own tile and
    // removed the file.
    if (fetch->Abandoned()) return 0;
    m_centerFetch.reset();
    if (!done) {
        // The dialog ended first: nothing is shown any more.
        fetch->Abandon();
        fetch->Wait();
        RemoveCenterFile(path);
        return 0;
    }

    const CenterFetchOutcome outcome = OutcomeOfCenterFetch(fetch->Result());
    if (outcome.preview) ShowTilePreview(path);
    if (outcome.message != nullptr) ShowMessage(outcome.message, kBoxOk);
    RemoveCenterFile(path);
    return outcome.result;
}
