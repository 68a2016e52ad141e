// Compiles each page script named on the command line as the engines run it: a classic script,
// not the CommonJS module `node --check` would make of it (which would let a top-level `return`
// through). Reports every script that does not compile, and fails if any does not.
'use strict';
const fs = require('fs');
const vm = require('vm');

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node page_scripts_syntax.js <script.js>...');
  process.exit(2);
}
let failed = 0;
for (const file of files) {
  try {
    new vm.Script(fs.readFileSync(file, 'utf8'), {filename: file});
    console.log('ok   ' + file);
  } catch (error) {
    failed += 1;
    console.error('FAIL ' + file + '\n' + error.stack);
  }
}
process.exitCode = failed === 0 ? 0 : 1;
