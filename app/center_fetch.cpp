/*
 * Runs one FetchUrlToFile call on its own thread and publishes the result under m_mutex, where
 * Done polls for it and Wait blocks until it is there.
 */
#include "app/center_fetch.h"

#include "app/main_dlg.h"
#include "platform/thread.h"

std::shared_ptr<CenterFetch> CenterFetch::Start(CMainDlg& dlg, const CString& url, const CString& path) {
    auto fetch = std::make_shared<CenterFetch>(dlg, url, path);
    // The thread holds the fetch too, until it has ended.
    auto* held = new std::shared_ptr<CenterFetch>(fetch);
    // Without a thread the fetch runs right here, so it is already done when Start returns.
    if (!PlatformCreateThread(Run, held)) {
        delete held;
        fetch->Fetch();
    }
    return fetch;
}

unsigned CenterFetch::Run(void* param) {
    // Takes over the heap copy made by Start, so the thread's reference is dropped on return.
    std::unique_ptr<std::shared_ptr<CenterFetch>> held(static_cast<std::shared_ptr<CenterFetch>*>(param));
    (*held)->Fetch();
    return 0;
}

void CenterFetch::Fetch() {
    int bytes = 0;
    const int result = m_dlg.FetchUrlToFile(m_url, m_path, &bytes, &m_stop);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_done = true;
    m_ended.notify_all();
}

bool CenterFetch::Done() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

int CenterFetch::Result() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
}

void CenterFetch::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate lets a Wait that comes after the end return at once.
    m_ended.wait(lock, [this] { return m_done; });
}
