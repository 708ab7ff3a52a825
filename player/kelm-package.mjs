// Reads a KELM package: builds the root key from the deployment's seed material,
// opens the sealed configuration, enforces it and opens segments. Runs in any
// browser with WebCrypto and in Node 20; no build step, no dependencies.

const SEAL_TAG = '#EXT-X-QZ-DYDM1:';
const SEAL_PREFIX = `${SEAL_TAG} `;
const GCM_TAG_BYTES = 16;

// A refusal or a playback failure; `code` names the rule or fault.
export class PlaybackError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'PlaybackError';
    this.code = code;
  }
}

// ---- root key ----

function rotl8(x, n) {
  n &= 7;
  return ((x << n) | (x >> ((8 - n) & 7))) & 0xff;
}

function gfMul(a, b) {
  let product = 0;
  for (let i = 0; i < 8; i += 1) {
    if (b & 1) product ^= a;
    const carry = a & 0x80;
    a = (a << 1) & 0xff;
    if (carry) a ^= 0x1b;
    b >>= 1;
  }
  return product;
}

// The AES substitution table from its definition: inverse in GF(2^8), then the affine map.
const SBOX = (() => {
  const box = new Uint8Array(256);
  for (let x = 0; x < 256; x += 1) {
    let inverse = 0;
    for (let y = 1; y < 256 && x !== 0; y += 1) {
      if (gfMul(x, y) === 1) { inverse = y; break; }
    }
    box[x] = inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^ rotl8(inverse, 4) ^ 0x63;
  }
  return box;
})();

function fieldError(field, message) {
  return new PlaybackError('seed', `seed material: field "${field}": ${message}`);
}

function readInteger(value, field, low, high) {
  if (!Number.isInteger(value) || value < low || value > high) {
    throw fieldError(field, `must be a whole number from ${low} to ${high}, got ${JSON.stringify(value)}`);
  }
  return value;
}

function readArray(value, field, count) {
  if (!Array.isArray(value) || value.length !== count) {
    throw fieldError(field, `must be an array of ${count} elements`);
  }
  return value;
}

// Checks the seed material's form, as the desktop program's configure step does,
// and returns it as plain numbers.
export function readSeedMaterial(seed) {
  let data = seed;
  if (typeof seed === 'string') {
    try { data = JSON.parse(seed); } catch (error) {
      throw new PlaybackError('seed', `seed material is not JSON: ${error.message}`);
    }
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    throw new PlaybackError('seed', 'seed material is not a JSON object');
  }
  const seedWords = readArray(data.seed_words, 'seed_words', 2).map((word, i) => {
    if (typeof word !== 'string' || !/^0x[0-9a-fA-F]{16}$/.test(word)) {
      throw fieldError(`seed_words[${i}]`, `must be "0x" followed by 16 hexadecimal digits, got ${JSON.stringify(word)}`);
    }
    return BigInt(word);
  });
  const bytes = (name, count) => readArray(data[name], name, count)
    .map((v, i) => readInteger(v, `${name}[${i}]`, 0, 255));
  const spreading = readArray(data.spreading, 'spreading', 2).map((pass, i) => {
    const offset = readInteger(pass?.offset, `spreading[${i}].offset`, 0, 255);
    const multiplier = readInteger(pass?.multiplier, `spreading[${i}].multiplier`, 1, 255);
    if (multiplier % 2 !== 1) throw fieldError(`spreading[${i}].multiplier`, `must be odd, got ${multiplier}`);
    return { offset, multiplier };
  });
  const offsets = (name) => readArray(data[name], name, 2).map((v, i) => readInteger(v, `${name}[${i}]`, 1, 31));
  return {
    seedWords,
    probeValues: bytes('probe_values', 5),
    masks: bytes('masks', 14),
    fallbackByte: readInteger(data.fallback_byte, 'fallback_byte', 0, 255),
    columnMask: readInteger(data.column_mask, 'column_mask', 0, 255),
    spreading,
    scheduleOffsets: offsets('schedule_offsets'),
    whiteningOffsets: offsets('whitening_offsets'),
  };
}

// ORs the S-box entries whose index shares x's top bit; reads all 256 entries.
export function sboxFold(x, fallbackByte) {
  let accumulator = 0;
  for (let i = 0; i < 256; i += 1) {
    const sameTopBit = ((((x ^ i) >> 7) & 1) - 1) & 0xff;
    accumulator |= SBOX[i] & sameTopBit;
  }
  return accumulator !== 0 ? (~accumulator & 0xff) : fallbackByte;
}

// Substitution, row rotation, column mix and round keys over 32 bytes read as
// 8 columns of 4 (byte 4*c + r is row r of column c).
export function mixRounds(state, rounds, { columnMask, scheduleOffset1, scheduleOffset2 }) {
  const at = (column, row) => 4 * (((column % 8) + 8) % 8) + row;
  const roundKeys = [Uint8Array.from(state)];
  for (let r = 1; r < rounds; r += 1) {
    const previous = roundKeys[r - 1];
    const next = new Uint8Array(32);
    for (let j = 0; j < 32; j += 1) {
      const sum = (previous[(j + scheduleOffset1) % 32] + SBOX[previous[(j + scheduleOffset2) % 32]]) & 0xff;
      next[j] = (rotl8(sum, (j % 5) + 1) + r * j) & 0xff;
    }
    roundKeys.push(next);
  }
  for (let r = 0; r < rounds; r += 1) {
    for (let j = 0; j < 32; j += 1) state[j] = SBOX[state[j]];
    for (let row = 1; row < 4; row += 1) {
      const moved = [];
      for (let c = 0; c < 8; c += 1) moved.push(state[at(c + row, row)]);
      for (let c = 0; c < 8; c += 1) state[at(c, row)] = moved[c];
    }
    if (r !== rounds - 1) {
      // In place: later columns read earlier ones as already mixed.
      for (let c = 0; c < 8; c += 1) {
        for (let w = 0; w < 4; w += 1) {
          const sum = (state[at(c, w)] + state[at(c + 1, w)] + state[at(c + 2, w)] + state[at(c + 3, w)]) & 0xff;
          state[at(c, w)] = rotl8(sum, 1) ^ columnMask;
        }
      }
    }
    for (let j = 0; j < 32; j += 1) state[j] ^= roundKeys[r][j];
  }
  for (const key of roundKeys) key.fill(0);
  return state;
}

// The 32-byte root key, assembled exactly as the desktop program does. The caller
// wipes it (fill(0)) once it has been imported.
export function buildRootKey(seed) {
  const m = readSeedMaterial(seed);
  const key = new Uint8Array(32);
  m.seedWords.forEach((word, w) => {
    for (let b = 0; b < 8; b += 1) key[8 * w + b] = Number((word >> BigInt(8 * b)) & 0xffn);
  });
  const a = sboxFold(m.probeValues[0], m.fallbackByte);
  for (let k = 0; k < 4; k += 1) key[16 + k] = a ^ m.masks[k];
  for (let k = 0; k < 4; k += 1) key[20 + k] = sboxFold(m.probeValues[k + 1], m.fallbackByte) ^ m.masks[k + 4];
  for (let k = 0; k < 4; k += 1) key[24 + k] = sboxFold(key[20 + k], m.fallbackByte) ^ m.masks[k + 8];
  key[28] = a ^ m.masks[12];
  for (let k = 29; k < 32; k += 1) key[k] = a ^ m.masks[13];

  // Both spreading passes read only the copy taken before them.
  const copy = Uint8Array.from(key);
  for (const { offset, multiplier } of m.spreading) {
    for (let k = 0; k < 32; k += 1) key[k] ^= copy[(offset + multiplier * k) % 32];
  }
  copy.fill(0);

  mixRounds(key, 4, {
    columnMask: m.columnMask, scheduleOffset1: m.scheduleOffsets[0], scheduleOffset2: m.scheduleOffsets[1],
  });

  // Whitening.
  let folded = 0;
  for (let k = 0; k < 8; k += 1) folded = (folded ^ (key[k] << (4 * k))) >>> 0;
  const f = folded & 0xff;
  for (let c = 0; c < 3; c += 1) {
    for (let j = 0; j < 32; j += 1) {
      key[j] = rotl8((((j ^ c) + (c + 1) * f) ^ key[j]) & 0xff, 2 * c + 1);
    }
  }
  const [w1, w2] = m.whiteningOffsets;
  for (let j = 0; j < 32; j += 1) key[j] ^= (key[(j + w1) % 32] + key[(j + w2) % 32]) & 0xff;
  m.masks.fill(0);
  return key;
}

// Imports the root key as a non-extractable AES-GCM key and wipes the raw bytes.
export async function importRootKey(seed) {
  const raw = buildRootKey(seed);
  try {
    return await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
  } finally {
    raw.fill(0);
  }
}

// ---- nonces ----

const utf8 = (text) => new TextEncoder().encode(text);
const sha256 = async (bytes) => new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));

export async function deriveConfigNonce(playlistName) {
  return (await sha256(await sha256(utf8(playlistName)))).slice(0, 12);
}

export async function deriveSegmentNonce(segmentName, rootNonce) {
  const joined = new Uint8Array(64);
  joined.set(rootNonce, 0);
  joined.set(await sha256(utf8(segmentName)), 32);
  return (await sha256(joined)).slice(0, 12);
}

// ---- playlist ----

// Lines split at line feeds; a carriage return before a line feed goes with it.
export function splitPlaylistLines(text) {
  const parts = text.split('\n');
  const lines = parts.map((part, i) => (i < parts.length - 1 && part.endsWith('\r') ? part.slice(0, -1) : part));
  // A final line feed (or an empty text) does not start another line.
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

const trimAscii = (text) => text.replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, '');

// Segment entries: trimmed lines that are not empty, not tags or comments, and end in ".ts".
export function segmentEntries(lines) {
  return lines.map(trimAscii).filter((line) => line && !line.startsWith('#') && line.endsWith('.ts'));
}

// Strict standard Base64 with "=" padding, as the desktop program writes it.
function decodeBase64(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) return null;
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

async function openSealed(key, nonce, sealed) {
  if (sealed.byteLength < GCM_TAG_BYTES) return null;
  try {
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, sealed));
  } catch {
    return null;
  }
}

// The playlist's file name as it was written: the last path component of its URL.
export function playlistNameFromUrl(url) {
  const last = new URL(url).pathname.split('/').pop();
  try { return decodeURIComponent(last); } catch { return last; }
}

// Opens a sealed playlist. `key` is the CryptoKey from importRootKey. Returns the
// configuration and the segment entries, or throws PlaybackError with code 'seal'
// or 'playlist'.
export async function openPlaylist(playlistText, playlistName, key) {
  const lines = splitPlaylistLines(playlistText);
  if (lines.length < 2 || !lines[1].startsWith(SEAL_PREFIX)) {
    throw new PlaybackError('seal', 'the playlist has no seal line (line 2 must begin with "#EXT-X-QZ-DYDM1: ")');
  }
  const sealed = decodeBase64(lines[1].slice(SEAL_PREFIX.length));
  const plain = sealed && await openSealed(key, await deriveConfigNonce(playlistName), sealed);
  if (!plain) {
    throw new PlaybackError('seal', `the sealed configuration does not open: the seal line was changed, `
      + `the playlist was renamed (its name here is "${playlistName}") or the key differs`);
  }
  let config;
  try {
    config = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
  } catch {
    throw new PlaybackError('seal', 'the sealed configuration is not JSON');
  } finally {
    plain.fill(0);
  }
  const rootNonce = typeof config?.root_nonce === 'string' ? decodeBase64(config.root_nonce) : null;
  if (!rootNonce || rootNonce.length !== 32) {
    throw new PlaybackError('seal', 'the sealed configuration has no valid root_nonce');
  }
  const entries = segmentEntries(lines.slice(2));
  if (!entries.length) throw new PlaybackError('playlist', 'the playlist lists no segments');
  return { config, rootNonce, entries };
}

// Opens one segment file: the plain MPEG-TS bytes, or PlaybackError 'tamper'.
export async function openSegment(key, rootNonce, entry, sealed) {
  const plain = await openSealed(key, await deriveSegmentNonce(entry, rootNonce), sealed);
  if (!plain) {
    throw new PlaybackError('tamper', `segment "${entry}" failed verification: it was changed, `
      + 'cut short or taken from another package');
  }
  return plain;
}

// ---- the configuration's rules ----

// "Example.COM.", "https://example.com:8443/x" and "example.com" name the same host.
function normaliseHost(text) {
  let host = trimAscii(String(text)).toLowerCase();
  host = host.replace(/^[a-z][a-z0-9+.-]*:\/\//, '').replace(/[/?#].*$/, '');
  if (!host.startsWith('[')) host = host.replace(/:\d*$/, '');
  return host.replace(/\.$/, '');
}

// Whether `host` may play under `domain_whitelist`: an empty list allows every host;
// an entry matches the same host name, and "*.example.com" any host below example.com.
export function hostAllowed(whitelist, host) {
  const list = Array.isArray(whitelist) ? whitelist.filter((e) => typeof e === 'string') : [];
  if (!list.length) return true;
  const wanted = normaliseHost(host);
  return list.map(normaliseHost).some((entry) => (entry.startsWith('*.')
    ? wanted.endsWith(entry.slice(1)) && wanted.length > entry.length - 1
    : entry === wanted));
}

// The first rule of the configuration that forbids playing on `host` at `now`
// (milliseconds since the epoch), as a PlaybackError; null when playing is allowed.
export function checkRules(config, { host, now }) {
  if (!hostAllowed(config.domain_whitelist, host)) {
    return new PlaybackError('whitelist',
      `host "${host}" is not in domain_whitelist (${config.domain_whitelist.join(', ')})`);
  }
  const span = config.auth_time;
  if (span === null || span === undefined) return null;
  const start = typeof span?.start_time === 'string' ? Date.parse(span.start_time) : NaN;
  const end = typeof span?.end_time === 'string' ? Date.parse(span.end_time) : NaN;
  if (Number.isNaN(start) || Number.isNaN(end)) {
    return new PlaybackError('auth_time', 'auth_time is not a start_time and end_time pair; playing is refused');
  }
  const at = new Date(now).toISOString();
  if (now < start) {
    return new PlaybackError('auth_time', `auth_time: the playback window opens at ${span.start_time}, it is ${at}`);
  }
  if (now >= end) {
    return new PlaybackError('auth_time', `auth_time: the playback window closed at ${span.end_time}, it is ${at}`);
  }
  return null;
}
