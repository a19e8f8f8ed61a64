// What Calculate tells the user: the messages of the input checks, and what
// each outcome of the center tile's fetch means for the summary.
#pragma once

// Messages of the input checks, in the order the checks run.
extern const wchar_t* const kServerMessage;
extern const wchar_t* const kLatitudeMessage;
extern const wchar_t* const kLongitudeMessage;
extern const wchar_t* const kRangeMessage;

// What the summary does with a fetch result of the center tile.
struct CenterFetchOutcome {
    bool preview;             // show the tile
    const wchar_t* message;   // null: no message
    int result;               // ShowAreaSummary's result
};
CenterFetchOutcome OutcomeOfCenterFetch(int fetchResult);
