// FetchUrlToFile: one HTTP GET into one file.
//
// The body goes to a temporary file beside the target that this fetch has
// just created exclusively, under a name no other writer uses (tile_store.h),
// and is moved over the target only when the whole body has arrived and been
// accepted, so a failed fetch never leaves a broken tile at the target (nor
// any temporary file), a file that was there before stays as it was, and
// nothing already in the folder (a link planted at a temporary name, a file
// of another program writing the same tile) is ever written through.
//
// A body is accepted only when it begins with the PNG signature and stays
// within kFetchMaxBodyBytes; reading stops as soon as it fails either. Every
// fetch ends within the HTTP layer's deadline, and during a download run the
// run's stop request cuts the fetch in progress short (a connection error,
// which the worker then ends quietly).
#include <climits>
#include <memory>

#include "app/MainDlg.h"
#include "download/fetch_outcome.h"
#include "download/tile_store.h"
#include "platform/file.h"
#include "platform/http.h"

namespace {

const wchar_t kAgent[] = L"My Session";
constexpr unsigned long kContext = 1;
// Always ask the server, store nothing in the local cache, binary transfer.
// No cookies: a tile needs none, the system's cookie store would hand the
// tile server whatever the browser keeps for it, and looking the store up
// cost WinInet more than half of each request under wine.
constexpr unsigned long kRequestFlags = kFlagReload | kFlagNoCacheWrite | kFlagTransferBinary | kFlagNoCookies;

// Streams the body of the URL into file; fills facts as it goes, so that
// they hold what was received when an exception leaves.
void Transfer(CInternetSession& session, const CString& url, CFile& file, FetchFacts& facts, int* bytes) {
    std::unique_ptr<CHttpFile> http = session.OpenURL(url, kContext, kRequestFlags);
    if (!http) {
        facts.stage = FetchStage::kNoConnection;
        return;
    }
    facts.status = http->GetStatusCode();
    facts.contentLength = http->GetContentLength();
    facts.tooLarge = FetchBodyTooLarge(facts.contentLength);
    // An error answer, or one announced too large, is no tile, whatever its
    // body holds; it is not read.
    if (FetchStatusCanBeTile(facts.status) && !facts.tooLarge) {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kFetchBlockSize]);
        for (;;) {
            const UINT n = http->Read(buffer.get(), kFetchBlockSize);
            if (n == 0) break;
            if (facts.received == 0 && FetchIsHtmlPage(buffer.get(), n)) {
                facts.htmlPage = true;
                break;
            }
            // The signature may come over several blocks.
            for (UINT i = 0; i < n && facts.headSize < kFetchPngSignatureSize; ++i) facts.head[facts.headSize++] = buffer[i];
            if (facts.headSize == kFetchPngSignatureSize && !FetchHasPngSignature(facts.head, facts.headSize)) break;
            if (FetchBodyTooLarge(facts.received + n)) {
                facts.tooLarge = true;
                break;
            }
            file.Write(buffer.get(), n);
            facts.received += n;
            *bytes = facts.received < INT_MAX ? static_cast<int>(facts.received) : INT_MAX;
        }
    }
    http->Close();
    facts.stage = FetchStage::kAnswered;
}

}  // namespace

int CMainDlg::FetchUrlToFile(CString url, CString path, int* bytes) {
    *bytes = 0;
    std::unique_ptr<CInternetSession> session;
    try {
        session = std::make_unique<CInternetSession>(kAgent, kContext, kOpenTypePreconfig, nullptr, nullptr, 0);
    } catch (...) {
        return FETCH_CONNECTION_ERROR;
    }
    // During a run, Stop reaches the fetch in progress. The center tile of
    // Calculate is fetched while no run is busy: a stale request cannot cut it.
    if (m_bBusy) session->SetStopFlag(&m_bStop);

    // Created before the request: a folder that is missing or cannot be
    // written to is a file error and sends nothing.
    CString temp;
    CFile file;
    if (!CreateTempBeside(path, &file, &temp)) {
        session->Close();
        return FETCH_FILE_ERROR;
    }

    FetchFacts facts;
    facts.stage = FetchStage::kOtherFailure;
    try {
        Transfer(*session, url, file, facts, bytes);
        file.Close();
    } catch (const CInternetException& e) {
        facts.stage = e.m_kind == HttpFailure::kTooManyRedirects ? FetchStage::kRedirectLoop : FetchStage::kInternetFailure;
    } catch (const CFileException&) {
        facts.stage = FetchStage::kFileFailure;
    } catch (...) {
        facts.stage = FetchStage::kOtherFailure;
    }
    session->Close();

    int result = ClassifyFetch(facts);
    try {
        if (file.IsOpen()) file.Close();
    } catch (const CFileException&) {
        // Already a failure; the file goes away below.
    }
    // Only a whole, accepted body replaces the target; a failure to put it in
    // place or to clear the temporary file away is a file error.
    try {
        if (result == FETCH_OK) {
            CFile::Rename(temp, path);
        } else {
            CFile::Remove(temp);
        }
    } catch (const CFileException&) {
        if (result == FETCH_OK) {
            try {
                CFile::Remove(temp);
            } catch (const CFileException&) {
            }
        }
        result = FETCH_FILE_ERROR;
    }
    return result;
}
