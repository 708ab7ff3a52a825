// Reference player for KELM packages: opens the sealed configuration, enforces it,
// and decrypts every segment inside hls.js's loader before hls.js sees a byte.
import Hls from 'hls.js';

import {
  PlaybackError, checkRules, importRootKey, openPlaylist, openSegment, playlistNameFromUrl,
} from './kelm-package.mjs';

export { PlaybackError };

const trimAscii = (text) => text.replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, '');

async function fetchPlaylist(url) {
  let response;
  try {
    response = await fetch(url, { cache: 'no-store' });
  } catch (error) {
    throw new PlaybackError('network', `the playlist could not be loaded: ${error.message}`);
  }
  if (!response.ok) throw new PlaybackError('network', `the playlist could not be loaded: HTTP ${response.status}`);
  const bytes = await response.arrayBuffer();
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new PlaybackError('playlist', 'the playlist is not UTF-8 text');
  }
}

// Opens the package at `playlistUrl` and plays it into `video` through hls.js.
//
// options:
//   seed        the seed material (object or JSON text), the same build setting
//               as the desktop program's KELM_SEED_MATERIAL
//   host        host name checked against domain_whitelist (default: the page's)
//   now         () => milliseconds since the epoch (default: Date.now)
//   playlistName  name used for the configuration's nonce (default: from the URL)
//   onError     called once with a PlaybackError when playback stops on a fault
//   hlsConfig   extra hls.js settings
//
// Resolves to { hls, config, entries, error, destroy } once hls.js has the media
// element; rejects with a PlaybackError when the package is refused.
export async function startPlayer(video, options) {
  const {
    playlistUrl, seed, host = globalThis.location?.hostname ?? '', now = () => Date.now(),
    onError = () => {}, hlsConfig = {},
  } = options;
  if (!Hls.isSupported()) throw new PlaybackError('browser', 'this browser has no Media Source Extensions');
  const url = new URL(playlistUrl, globalThis.location?.href).href;
  const playlistName = options.playlistName ?? playlistNameFromUrl(url);

  const key = await importRootKey(seed);
  const playlistText = await fetchPlaylist(url);
  const { config, rootNonce, entries } = await openPlaylist(playlistText, playlistName, key);
  const refusal = checkRules(config, { host, now: now() });
  if (refusal) throw refusal;

  let hls = null;
  let failure = null;
  // The window can close while the video plays.
  const checkTime = () => {
    const late = checkRules(config, { host, now: now() });
    if (late) fail(late);
  };
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    video.removeEventListener('timeupdate', checkTime);
    hls?.destroy();
  };
  const fail = (error) => {
    if (failure) return;
    failure = error instanceof PlaybackError ? error : new PlaybackError('error', String(error?.message ?? error));
    video.pause();
    // Not from inside hls.js's own call stack, which may still be using itself.
    setTimeout(stop, 0);
    onError(failure);
  };

  const listed = new Set(entries);
  const BaseLoader = Hls.DefaultConfig.loader;

  // Segments: the sealed bytes never reach hls.js; only verified plaintext does.
  class SegmentLoader extends BaseLoader {
    load(context, loadConfig, callbacks) {
      const entry = trimAscii(context.frag?.relurl ?? '');
      if (!listed.has(entry)) {
        fail(new PlaybackError('playlist', `"${entry}" is not a segment of the sealed playlist`));
        return;
      }
      checkTime();
      if (failure) return;
      const { onProgress, onSuccess, onError } = callbacks;
      super.load(context, loadConfig, {
        ...callbacks,
        onProgress: undefined,
        // A segment that the server does not have will not come back: stop at once
        // instead of letting hls.js retry for half a minute.
        onError: (response, ...rest) => {
          if (response.code >= 400 && response.code < 500) {
            fail(new PlaybackError('network', `segment "${entry}" could not be loaded: HTTP ${response.code}`));
            return;
          }
          onError(response, ...rest);
        },
        onSuccess: (response, stats, loadedContext, details) => {
          openSegment(key, rootNonce, entry, new Uint8Array(response.data)).then((plain) => {
            if (stats.aborted || failure) return;
            onProgress?.(stats, loadedContext, plain.buffer, details);
            onSuccess({ ...response, data: plain.buffer }, stats, loadedContext, details);
          }, fail);
        },
      });
    }
  }

  // hls.js fetches the playlist again: it must be the text whose seal was opened.
  class PlaylistLoader extends BaseLoader {
    load(context, loadConfig, callbacks) {
      const { onSuccess } = callbacks;
      super.load(context, loadConfig, {
        ...callbacks,
        onSuccess: (response, stats, loadedContext, details) => {
          if (response.data !== playlistText) {
            fail(new PlaybackError('playlist', 'the playlist changed after its seal was checked'));
            return;
          }
          onSuccess(response, stats, loadedContext, details);
        },
      });
    }
  }

  hls = new Hls({ ...hlsConfig, fLoader: SegmentLoader, pLoader: PlaylistLoader });
  hls.on(Hls.Events.ERROR, (_event, data) => {
    if (!data.fatal) return;
    const what = data.type === Hls.ErrorTypes.NETWORK_ERROR ? 'network' : 'media';
    const where = data.frag?.relurl ? ` (${trimAscii(data.frag.relurl)})` : '';
    fail(new PlaybackError(what, `hls.js: ${data.details}${where}: ${data.error?.message ?? 'fatal error'}`));
  });
  video.addEventListener('timeupdate', checkTime);
  hls.loadSource(url);
  hls.attachMedia(video);

  return {
    hls,
    config,
    entries,
    get error() { return failure; },
    destroy: stop,
  };
}
