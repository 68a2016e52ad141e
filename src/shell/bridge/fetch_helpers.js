// For an engine whose program serves large answers at a one-time address: the reading of such an
// answer ({bulk: address, string}) into the value the caller's promise settles with. Pasted after
// call_helpers.js, whose built-ins it uses.
const fetchOf = fetch.bind(window);
const then = uncurry(PromiseOf.prototype.then);
const textOf = uncurry(Response.prototype.text);
const okOf = uncurry(Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get);
const statusOf = uncurry(Object.getOwnPropertyDescriptor(Response.prototype, 'status').get);
const parseJson = JSON.parse;

// A large answer ({bulk: address, string}) is read from its address, once: a JSON string's
// contents as they are, anything else as JSON text. Either way the caller's promise settles.
const readBulk = (answer, waiting) => {
  const failed = (error) => waiting.reject('Command answer could not be read: ' + describe(error));
  let reading;
  try {
    reading = fetchOf(answer.bulk, {__proto__: null, cache: 'no-store', credentials: 'omit'});
  } catch (error) {
    failed(error);
    return;
  }
  const body = (response) => {
    if (!okOf(response)) {
      throw 'status ' + statusOf(response);
    }
    return textOf(response);
  };
  const settle = (text) => {
    if (answer.string === true) {
      waiting.resolve(text);
      return;
    }
    let value;
    try {
      value = parseJson(text);
    } catch (_) {
      waiting.reject('Command answered with malformed JSON');
      return;
    }
    waiting.resolve(value);
  };
  then(then(reading, body), settle, failed);
};
