// What a ZIP archive holds, read from its Base64 text (read_audit_zip's answer) in the page.
// Only the pieces that say it are decoded: the end record, within the last 64 KiB, and the
// central directory it points at, a few KB for a match's archive, whose text runs to hundreds
// of MB. Used by the console and by the scenarios that check it against real archives.
//
//   quorvaneZip.summarise(base64) -> {bytes, entries: [{name, size, compressedSize, method}]}
//                                    or {bytes, error} when it is not an archive we can read
(function () {
  'use strict';
  const END_RECORD = 0x06054b50;
  const CENTRAL_ENTRY = 0x02014b50;
  const END_RECORD_SIZE = 22;
  const CENTRAL_ENTRY_SIZE = 46;
  const MAX_COMMENT = 0xffff;
  const UTF8_NAMES = 0x0800;
  const METHODS = {0: 'stored', 8: 'deflate'};

  // Bytes the text stands for: 3 for every 4 characters, less its padding.
  function byteLength(text) {
    const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    return text.length / 4 * 3 - padding;
  }

  // The archive's bytes [start, end), decoded from the 4-character groups that hold them.
  function bytesAt(text, start, end) {
    const first = Math.floor(start / 3);
    const decoded = atob(text.slice(first * 4, Math.ceil(end / 3) * 4));
    const skip = start - first * 3;
    const out = new Uint8Array(end - start);
    for (let i = 0; i < out.length; i++) out[i] = decoded.charCodeAt(skip + i);
    return out;
  }

  function summarise(text) {
    if (typeof text !== 'string' || text.length === 0 || text.length % 4 !== 0) {
      return {bytes: 0, error: 'not Base64 text (its length is not a multiple of 4)'};
    }
    const bytes = byteLength(text);
    try {
      return Object.assign({bytes: bytes}, readDirectory(text, bytes));
    } catch (e) {
      return {bytes: bytes, error: e instanceof Error ? e.message : String(e)};
    }
  }

  function readDirectory(text, bytes) {
    if (bytes < END_RECORD_SIZE) return {error: 'too short for a ZIP archive'};
    const tailStart = Math.max(0, bytes - END_RECORD_SIZE - MAX_COMMENT);
    const tail = bytesAt(text, tailStart, bytes);
    const view = new DataView(tail.buffer);
    // The end record is the last one whose comment runs exactly to the end of the file.
    let at = -1;
    for (let i = tail.length - END_RECORD_SIZE; i >= 0; i--) {
      if (view.getUint32(i, true) === END_RECORD &&
          i + END_RECORD_SIZE + view.getUint16(i + 20, true) === tail.length) {
        at = i;
        break;
      }
    }
    if (at < 0) return {error: 'no ZIP end record: not a ZIP archive'};
    const count = view.getUint16(at + 10, true);
    const size = view.getUint32(at + 12, true);
    const offset = view.getUint32(at + 16, true);
    if (count === 0xffff || size === 0xffffffff || offset === 0xffffffff) {
      return {error: 'a ZIP64 archive (past 4 GB or 65,535 entries): its entries are not listed here'};
    }
    if (offset + size > tailStart + at) return {error: 'the central directory runs past the end record'};
    const directory = bytesAt(text, offset, offset + size);
    const dir = new DataView(directory.buffer);
    const utf8 = new TextDecoder('utf-8');
    // Names without the UTF-8 flag are in the old DOS code page; Windows-1252 agrees on ASCII.
    const legacy = new TextDecoder('windows-1252');
    const entries = [];
    let p = 0;
    while (entries.length < count) {
      if (p + CENTRAL_ENTRY_SIZE > directory.length || dir.getUint32(p, true) !== CENTRAL_ENTRY) {
        return {error: `the central directory holds ${entries.length} of its ${count} entries`};
      }
      const nameLength = dir.getUint16(p + 28, true);
      const skip = nameLength + dir.getUint16(p + 30, true) + dir.getUint16(p + 32, true);
      if (p + CENTRAL_ENTRY_SIZE + skip > directory.length) {
        return {error: 'an entry runs past the central directory'};
      }
      const name = directory.subarray(p + CENTRAL_ENTRY_SIZE, p + CENTRAL_ENTRY_SIZE + nameLength);
      const method = dir.getUint16(p + 10, true);
      entries.push({
        name: (dir.getUint16(p + 8, true) & UTF8_NAMES ? utf8 : legacy).decode(name),
        size: dir.getUint32(p + 24, true),
        compressedSize: dir.getUint32(p + 20, true),
        method: METHODS[method] || `method ${method}`,
      });
      p += CENTRAL_ENTRY_SIZE + skip;
    }
    return {entries: entries};
  }

  window.quorvaneZip = {summarise: summarise, byteLength: byteLength};
})();
