// The URL of a tile from the server text a user gives: either a base URL, to
// which the dialog's "z/x/y.png" is appended (TileUrl of tile_paths.h), or a
// template holding {z}, {x} and {y}, with optional {s} (one of a list of
// subdomains, chosen per tile by a fixed rule) and {-y} (the row counted from
// the south, as TMS servers number them); or a template that names the tile
// by its quadkey, {q} or {quadkey}, or by its bounds, {bbox} in EPSG:3857
// metres and {bbox4326} in degrees (geo/tile_text.h), which may stand
// instead of {z}, {x} and {y}.
#pragma once

#include <string>
#include <vector>

#include "platform/cstring.h"

class TileUrlPattern {
public:
    // Reads the server text and the subdomains for {s}: one letter each
    // ("abc"), or names between commas ("t1,t2"). False with a one-line
    // reason in *error when they cannot form tile URLs: not http:// or
    // https://, a fragment, a character a URL cannot hold as it is (a
    // space, a control character, a '%' that starts no escape), a user name
    // or password, no host, a host with more than one ':' outside brackets,
    // a port that is not 1 to 65535, an unknown or missing placeholder, {s}
    // without subdomains, subdomains without {s}.
    bool Parse(const CString& text, const CString& subdomains, std::string* error);
    // The dialog's server text as it stands (Calculate has checked its
    // scheme and given it its final "/"): "z/x/y.png" is appended to the
    // whole, whatever it holds, as the dialog always did.
    static TileUrlPattern Base(const CString& server);

    // The URL of tile z/x/y; x is the column folded into the grid. A base URL
    // gets "z/x/y.png" at the end of its path, before its query; a template
    // is filled in as written, its query included.
    CString Url(int zoom, int x, int y) const;

    // The host and port as written ("127.0.0.1:8080", "[::1]:8080"), for
    // naming the server in messages.
    const CString& Host() const { return m_host; }

private:
    struct Piece {
        enum Kind { kText, kZoom, kX, kY, kFlippedY, kSubdomain, kQuadkey, kBboxMetres, kBboxDegrees } kind;
        CString text;  // kText only
    };
    // A template's text cut at its placeholders into m_pieces, each checked;
    // haveSubdomains: some were given for {s}.
    bool ReadTemplate(const std::wstring& text, bool haveSubdomains, std::string* error);

    bool m_template = false;
    CString m_base;   // a base URL up to its query, ending with "/"
    CString m_query;  // a base URL's query with its '?', or empty
    std::vector<Piece> m_pieces;  // a template cut at its placeholders
    std::vector<CString> m_subdomains;
    CString m_host;
};
