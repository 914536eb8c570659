// For each line of the file named on the command line, what the WHATWG URL
// parser of node makes of it: "scheme<TAB>hostname" for a URL it parses, an
// empty line for one it refuses. Lines are UTF-8 and end in LF.
'use strict';
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const lines = text.split('\n');
if (lines[lines.length - 1] === '')
    lines.pop();
const out = [];
for (const line of lines) {
    let row = '';
    try {
        const url = new URL(line);
        row = url.protocol.slice(0, -1) + '\t' + url.hostname;
    } catch (e) {
        row = '';
    }
    out.push(row);
}
process.stdout.write(out.join('\n') + '\n');
