// The part of the page-side bridge that both engines run, pasted into each engine's page script
// (`// @include call_helpers.js`): built-ins taken up front (a page that later replaces them
// cannot break its own calls), random call ids, and the encoding of a call's arguments (an
// ArrayBuffer or a view of one as Base64 bytes, anything else as JSON text).
const uncurry = (fn) => Function.prototype.call.bind(fn);
const stringify = JSON.stringify;
const StringOf = String;
const PromiseOf = Promise;
const Bytes = Uint8Array;
const bufferLength =
    uncurry(Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get);
const isView = ArrayBuffer.isView;
const subarray = uncurry(Uint8Array.prototype.subarray);
const fromCharCode = String.fromCharCode;
const apply = Reflect.apply;
const toBase64 = btoa;
const randomValues = crypto.getRandomValues.bind(crypto);
const HEX = '0123456789abcdef';
const ID_BYTES = 16;
const idBytes = new Bytes(ID_BYTES);
let sequence = 0;

const newId = () => {
  randomValues(idBytes);
  let id = '';
  for (let i = 0; i < ID_BYTES; i++) {
    id += HEX[idBytes[i] >> 4] + HEX[idBytes[i] & 15];
  }
  sequence += 1;
  return id + '-' + sequence;
};

const describe = (error) => {
  try {
    return StringOf(error && error.message !== undefined ? error.message : error);
  } catch (_) {
    return 'unknown error';
  }
};

// An ArrayBuffer or any view of one goes across as raw bytes; anything else as JSON.
const bytesOf = (value) => {
  if (isView(value)) {
    return new Bytes(value.buffer, value.byteOffset, value.byteLength);
  }
  try {
    bufferLength(value);
  } catch (_) {
    return null;
  }
  return new Bytes(value);
};

const base64Of = (bytes) => {
  const CHUNK = 0x8000;
  const length = bytes.byteLength;
  let binary = '';
  for (let i = 0; i < length; i += CHUNK) {
    binary += apply(fromCharCode, null, subarray(bytes, i, i + CHUNK));
  }
  return toBase64(binary);
};

// A call's arguments as its message carries them: {bytes} with the Base64 of an ArrayBuffer or
// a view of one, {args} with the JSON text of anything else; or the text the call is refused
// with.
const encodedArgs = (args) => {
  try {
    const bytes = bytesOf(args);
    if (bytes !== null) {
      return {__proto__: null, bytes: base64Of(bytes)};
    }
    const text = args === undefined ? '{}' : stringify(args);
    return typeof text === 'string' ? {__proto__: null, args: text} :
                                      'Arguments cannot be sent as JSON';
  } catch (error) {
    return 'Arguments cannot be sent: ' + describe(error);
  }
};
