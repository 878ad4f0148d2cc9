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

// The login error (the answer's text, or the service's first message),
// whether the security-code field must appear, and whether the service
// could not be reached (then the message is the daemon's text of what
// failed).
export function readLoginFailure(text, status) {
  const failure = { error: text, message: null, secretRequired: false, unreachable: false };
  if (status === SERVICE_UNREACHABLE) {
    failure.unreachable = true;
    failure.message = text.trim() || null;
    return failure;
  }
  const reply = serviceReply(text);
  if (!reply || typeof reply !== 'object') return failure;
  const messages = reply.non_field_errors;
  if (Array.isArray(messages) && messages.length > 0) {
    failure.error = String(messages[0]);
    failure.message = failure.error;
  }
  failure.secretRequired = reply.secret_required === true;
  return failure;
}
