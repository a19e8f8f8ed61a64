// The center tile of a Calculate, fetched on a thread of its own, so that the
// dialog goes on handling the user's input while the tile comes, and a newer
// Calculate can give this one up at once instead of waiting behind it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/cstring.h"

class CMainDlg;

class CenterFetch {
public:
    // Starts dlg.FetchUrlToFile(url, path) on a new thread (on this one, when
    // no thread can be made). dlg must outlive the fetch: Wait() for it.
    static std::shared_ptr<CenterFetch> Start(CMainDlg& dlg, const CString& url, const CString& path);

    bool Done() const;
    // The FetchResult, once Done().
    int Result() const;
    // Raises the fetch's stop flag: a request under way ends within the HTTP
    // layer's abort poll. From then on its result means nothing.
    void Abandon() { m_stop = 1; }
    bool Abandoned() const { return m_stop != 0; }
    // Blocks until the fetch's thread has finished with the file.
    void Wait();

    CenterFetch(CMainDlg& dlg, const CString& url, const CString& path) : m_dlg(dlg), m_url(url), m_path(path) {}

private:
    static unsigned Run(void* param);
    void Fetch();

    CMainDlg& m_dlg;
    const CString m_url;
    const CString m_path;
    std::atomic<int> m_stop{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;  // under m_mutex
    int m_result = 0;     // under m_mutex
};
