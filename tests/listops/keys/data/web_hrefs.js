// For each line of the file named on the command line, the URL the WHATWG
// URL parser of node makes of it, as its href; an empty line for one it
// refuses. Lines are UTF-8 and end in LF.
'use strict';
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const lines = text.split('\n');
if (lines[lines.length - 1] === '')
    lines.pop();
const out = [];
for (const line of lines) {
    let href = '';
    try {
        href = new URL(line).href;
    } catch (e) {
        href = '';
    }
    out.push(href);
}
process.stdout.write(out.join('\n') + '\n');
