// Basic types shared by the portable core and both platform implementations.
//
// The handle typedefs are declared the way the Windows headers declare their
// "strict" handles (a pointer to an incomplete struct of the same name), so a
// Win32 implementation file that includes both this header and <windows.h>
// sees one and the same type. No Windows macro name is defined here.
#pragma once

#include <cstdint>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef unsigned int UINT;
typedef void* HANDLE;

struct HWND__;
typedef HWND__* HWND;
struct HICON__;
typedef HICON__* HICON;
struct HBITMAP__;
typedef HBITMAP__* HBITMAP;
struct HDC__;
typedef HDC__* HDC;

// Dialog results and message-box answers (the values Windows uses).
enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdYes = 6,
    kIdNo = 7,
};

// The three message-box styles the program uses (Windows style bits).
enum : unsigned {
    kBoxOk = 0x00,              // an OK button
    kBoxOkWarning = 0x30,       // an OK button and the exclamation icon
    kBoxYesNoQuestion = 0x24,   // Yes and No buttons and the question icon
};
