// Validates CycloneDX 1.5 JSON documents against the CycloneDX schema with
// the CycloneDX project's own library (strict: no property the schema does
// not name). Prints "valid: FILE" for each, or the schema's errors and
// exits 1.
//
//   node validate.js FILE...
'use strict';
const fs = require('node:fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');

// The schema version the documents declare, in the library's own form.
const kSchemaVersion = '1.5';

async function main(files) {
  if (files.length === 0) {
    console.error('usage: node validate.js FILE...');
    return 2;
  }
  const validator = new Validation.JsonStrictValidator(kSchemaVersion);
  let status = 0;
  for (const file of files) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.log(`valid: ${file}`);
    } else {
      console.log(`invalid: ${file}\n${JSON.stringify(errors, null, 2)}`);
      status = 1;
    }
  }
  return status;
}

main(process.argv.slice(2)).then(
  (status) => { process.exitCode = status; },
  (error) => { console.error(`validate.js: ${error.message}`); process.exitCode = 1; });
