// vexlor-cli: the Vexlor download engine from a terminal. The arguments come
// as UTF-8 on Linux and as wide characters on Windows (wmain), so that any
// folder name reaches the file layer unchanged.
#include <atomic>
#include <string>
#include <vector>

#include "cli/download.h"
#include "cli/options.h"
#include "cli/verify.h"
#include "platform/console.h"
#include "platform/cstring.h"

namespace {

std::atomic<int> g_interrupted{0};

void OnInterrupt(int exitCode) { g_interrupted.store(exitCode); }

int Main(const std::vector<std::string>& args) {
    CliOptions options;
    std::string error;
    switch (ParseCliOptions(args, &options, &error)) {
        case ParseOutcome::kHelp: PlatformWriteConsole(kConsoleOut, CliHelpText()); return kExitDone;
        case ParseOutcome::kVersion: PlatformWriteConsole(kConsoleOut, CliVersionText() + "\n"); return kExitDone;
        case ParseOutcome::kUsageError: PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + error + "\n"); return kExitUsage;
        case ParseOutcome::kRun: break;
    }
    if (options.verify) return RunVerify(options);
    if (options.dryRun) return RunDryRun(options);
    PlatformWatchInterrupt(OnInterrupt);
    return RunDownload(options, &g_interrupted);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(CString(argv[i]).ToUtf8());
    return Main(args);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return Main(args);
}
#endif
