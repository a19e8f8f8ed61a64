/*
 * Turns the center tile's fetch result into what ShowAreaSummary does next (preview or not, which
 * message, what to return), and holds the texts of ComputeArea's input checks.
 */
#include "app/calculate_messages.h"

#include "download/engine.h"

// The header's extern declarations give these const pointers external linkage; without that
// include they would be local to this file.
const wchar_t* const kServerMessage = L"Wrong server address format. Address must begin with 'http://'";
const wchar_t* const kLatitudeMessage = L"Wrong latitude value!\nLat: +85...-85";
const wchar_t* const kLongitudeMessage = L"Wrong longitude value!\nLon: +180...-180";
const wchar_t* const kRangeMessage = L"Wrong range value!\nRange: 0...40000";

namespace {
const wchar_t* const kContentErrorMessage = L"URL error! File skipped.";
const wchar_t* const kConnectionErrorMessage =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";
const wchar_t* const kFileErrorMessage = L"File error!";
}  // namespace

CenterFetchOutcome OutcomeOfCenterFetch(int fetchResult) {
    switch (fetchResult) {
        case FETCH_OK:
            return {true, nullptr, 1};
        case FETCH_CONTENT_ERROR:
            // The server answered, only not with a tile: a download may still go on.
            return {false, kContentErrorMessage, 1};
        case FETCH_FILE_ERROR:
            return {false, kFileErrorMessage, 0};
        // A value outside the listed results counts as a connection error and gives 0.
        case FETCH_CONNECTION_ERROR:
        default:
            return {false, kConnectionErrorMessage, 0};
    }
}
