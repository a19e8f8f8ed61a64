// Reads a PMTiles archive with the npm package "pmtiles" (a reader we did not
// write), for cli_run_test.py:
//
//     node pmtiles_read.mjs MODULE_DIR ARCHIVE TILES_JSON OUT_JSON
//
// MODULE_DIR holds node_modules/pmtiles; TILES_JSON is a list of [z, x, y].
// OUT_JSON receives {"header": ..., "metadata": ..., "tiles": {"z/x/y": base64
// or null}}.
import { readFileSync, writeFileSync, openSync, readSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [moduleDir, archive, tilesJson, outJson] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(moduleDir), "package.json"));
const { PMTiles } = require("pmtiles");

// A Source over a local file: the byte ranges the reader asks for.
class LocalSource {
  constructor(file) {
    this.file = file;
    this.fd = openSync(file, "r");
  }
  getKey() {
    return this.file;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const got = readSync(this.fd, buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + got) };
  }
}

const reader = new PMTiles(new LocalSource(archive));
const header = await reader.getHeader();
const metadata = await reader.getMetadata();
const tiles = {};
for (const [z, x, y] of JSON.parse(readFileSync(tilesJson, "utf8"))) {
  const got = await reader.getZxy(z, x, y);
  tiles[`${z}/${x}/${y}`] = got ? Buffer.from(got.data).toString("base64") : null;
}
writeFileSync(outJson, JSON.stringify({ header, metadata, tiles }));
