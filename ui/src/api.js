// Thin helpers over fetch for the program's same-origin API.

// POST with a JSON body (or none).
export function postJSON(fetchFn, url, body) {
  const init = { method: 'POST' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return fetchFn(url, init);
}

// The plain-text body of an error answer, without its closing line feed.
export async function responseText(res) {
  try {
    return (await res.text()).trim();
  } catch {
    return '';
  }
}

// The JSON body of an answer, or null when it does not parse.
export async function responseJSON(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

export function errorText(err) {
  return err && err.message ? err.message : String(err);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The address of one file of a meeting, every path element percent-encoded.
export function fileURL(meeting, path) {
  return `/api/meetings/${encodeURIComponent(meeting)}/files/` + path.split('/').map(encodeURIComponent).join('/');
}
