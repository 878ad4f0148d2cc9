// How a refused login reads. The daemon answers with its error text, which
// carries the service's reply ("API request failed with status code: 400,
// body: {...}"); the service's reply object names the failure and whether
// the account needs its second-factor code.

function serviceReply(text) {
  try {
    return JSON.parse(text);
  } catch {
    // Not JSON as a whole: the service's reply follows "body: ".
  }
  const at = text.indexOf('body: ');
  if (at < 0) return null;
  try {
    return JSON.parse(text.slice(at + 'body: '.length));
  } catch {
    return null;
  }
}

// The daemon's status for a login that got no answer from the service at
// all (its address does not resolve, the connection or TLS fails, it times
// out); its text names what failed.
export const SERVICE_UNREACHABLE = 502;
// The daemon's status when this build has no mining service configured
// (its address is the built-in placeholder).
export const NO_SERVICE_CONFIGURED = 503;

// The status the service answered with, as the daemon's text gives it.
function serviceStatus(text) {
  const match = /status code: (\d{3})\b/.exec(text);
  return match ? Number(match[1]) : null;
}

// A service answer of its own trouble rather than of the credentials: its
// 5xx (maintenance, a proxy's 502 or 504), a time-out or a rate limit.
function serviceTrouble(status) {
  return status >= 500 || status === 408 || status === 429;
}

// Long bodies (a proxy's HTML page) are cut for the line under the message.
const MESSAGE_LIMIT = 300;
function shortened(text) {
  const trimmed = text.trim();
  return trimmed.length > MESSAGE_LIMIT ? `${trimmed.slice(0, MESSAGE_LIMIT)}…` : trimmed;
}

// The login error (the answer's text, or the service's first message),
// whether the security-code field must appear, and what kind of failure
// it is: "refused" (the service refused the credentials, its 4xx: only then
// are the fields blamed), "unreachable", "not_configured" or "failed" (the
// service's own trouble, or the daemon's). For the three last, the message
// is the daemon's text of what failed.
export function readLoginFailure(text, status) {
  const failure = { error: text, message: null, secretRequired: false, kind: 'refused' };
  const explained = (kind) => ({ ...failure, kind, message: shortened(text) || null });
  if (status === SERVICE_UNREACHABLE) return explained('unreachable');
  if (status === NO_SERVICE_CONFIGURED) return explained('not_configured');
  const answered = serviceStatus(text);
  const reply = serviceReply(text);
  const replyObject = reply !== null && typeof reply === 'object' && !Array.isArray(reply);
  const refusal =
    answered !== null
      ? !serviceTrouble(answered) && answered >= 400
      : replyObject && ('non_field_errors' in reply || 'secret_required' in reply);
  if (!refusal) return explained('failed');
  if (!replyObject) return failure;
  const messages = reply.non_field_errors;
  if (Array.isArray(messages) && messages.length > 0) {
    failure.error = String(messages[0]);
    failure.message = failure.error;
  }
  failure.secretRequired = reply.secret_required === true;
  return failure;
}
