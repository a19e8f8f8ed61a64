// The one application object of the Windows program.
#include "app/App.h"

CDownloaderApp theApp;
