// The names of the WebKit bridge's events and of the relay's message handler, pasted into the
// scripts of both worlds so that they cannot drift apart. bridge.cpp checks, as it compiles, that
// they are bridge.hpp's.
const REQUEST = 'quorvane-invoke-request';
const RESPONSE = 'quorvane-invoke-response';
const BULK = 'quorvane-invoke-bulk';
const HANDLER = 'quorvaneBridge';
