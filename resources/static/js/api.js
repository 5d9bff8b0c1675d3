// The one client of the service's JSON API.
//
// Every call resolves with the parsed answer or rejects with an ApiError whose message is Chinese
// and fit to show. Unless the caller passes {quiet: true} the message is also shown as an error
// toast, so no failure goes unseen. An answer counts as a failure when its HTTP status is not 2xx,
// when it is not JSON, when it carries `ok` false (sync, settings cross-check, AI test) or a
// non-empty `error`. The page-wide progress line runs while a request is pending.

import {busy_begin, busy_end, toast} from './ui.js';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status; // 0 when the service could not be reached
    this.body = body; // the parsed answer, or null when there was none
  }
}

function failure_of(status, data) {
  if (data === undefined) return `服务返回了无法识别的应答（HTTP ${status}）`;
  const text = data && typeof data === 'object' ? data.error || data.message : '';
  if (typeof text === 'string' && text.trim()) return text;
  if (status < 200 || status >= 300) return `请求失败（HTTP ${status}）`;
  if (data && typeof data === 'object' && !Array.isArray(data) && data.ok === false) {
    return '操作未成功';
  }
  return '';
}

function is_failure(status, data) {
  if (status < 200 || status >= 300 || data === undefined) return true;
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return false;
  return data.ok === false || (typeof data.error === 'string' && data.error !== '');
}

// method, path: as in fetch. options: body (JSON-serialised), form (FormData, sent as multipart),
// quiet (no toast), signal (AbortSignal; an abort rejects with the DOMException, no toast).
export async function request(method, path, options = {}) {
  const {body, form, quiet = false, signal} = options;
  const init = {method, headers: {Accept: 'application/json'}, signal};
  if (form !== undefined) {
    init.body = form;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  busy_begin();
  try {
    let response;
    try {
      response = await fetch(path, init);
    } catch (err) {
      if (err && err.name === 'AbortError') throw err;
      throw report(new ApiError('无法连接到 Quillbin 服务，请确认程序仍在运行', 0, null), quiet);
    }
    const text = await response.text();
    let data;
    try {
      data = text === '' ? null : JSON.parse(text);
    } catch {
      data = undefined; // not JSON: the service's plain error pages
    }
    if (is_failure(response.status, data)) {
      const err = new ApiError(failure_of(response.status, data), response.status, data ?? null);
      throw report(err, quiet);
    }
    return data;
  } finally {
    busy_end();
  }
}

function report(err, quiet) {
  if (!quiet) toast(err.message, 'error');
  return err;
}

export const api = {
  get: (path, options) => request('GET', path, options),
  post: (path, body, options = {}) => request('POST', path, {...options, body: body ?? {}}),
  del: (path, options) => request('DELETE', path, options),
  upload: (path, form, options = {}) => request('POST', path, {...options, form}),
};

// Builds "/api/x?a=1&b=2" from a plain object, skipping null and undefined values.
export function with_query(path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== null && value !== undefined) query.append(key, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// URL under which the service answers a file below the data directory.
export function data_url(relative) {
  return '/data/' + String(relative).split('/').map(encodeURIComponent).join('/');
}
