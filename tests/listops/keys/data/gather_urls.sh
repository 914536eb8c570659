#!/bin/sh
# Gathers doc_urls.txt: URLs as they are found in the documentation of a
# Debian system (/usr/share/doc, /usr/share/man, /usr/share/info), each
# with whatever the text had right after it up to a space (">", ")]",
# "\fP.", quotes), a share of them with the next word too; at most a few per
# host, so that the sample is of many hosts; a few thousand lines in all.
# Run it to gather a new sample; the tests read the committed one. That one
# was thinned by hand afterwards: the 92 lines whose address names a
# standards document (W3C and WHATWG pages, desktop and file format
# documents) were taken out.
set -eu
out=${1:-doc_urls.txt}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
find /usr/share/doc /usr/share/man /usr/share/info -type f 2>/dev/null |
    while read -r f; do
        case "$f" in
        *.gz) zcat -- "$f" 2>/dev/null || true ;;
        *) cat -- "$f" 2>/dev/null || true ;;
        esac
    done >"$tmp/text"
grep -aoE '[A-Za-z][A-Za-z0-9+.-]*://[^[:space:]]+' "$tmp/text" >"$tmp/urls" || true
grep -aoE 'https?://[^[:space:]]+ [^[:space:]]+' "$tmp/text" >"$tmp/worded" || true
python3 - "$tmp/urls" "$tmp/worded" "$out" <<'PY'
import random, re, sys
urls, worded, out = sys.argv[1:]
def lines(path):
    seen = set()
    for raw in open(path, 'rb'):
        raw = raw.rstrip(b'\n')
        try:
            text = raw.decode('utf-8')
        except UnicodeDecodeError:
            continue
        if 8 <= len(raw) <= 300 and text not in seen and '\r' not in text:
            seen.add(text)
            yield text
def host(u):
    m = re.match(r'[^:]*://([^/?#\\]*)', u)
    return m.group(1).lower() if m else u
rng = random.Random(2026)
picked, per = [], {}
for path, cap, most in ((urls, 4, 4000), (worded, 1, 600)):
    pool = list(lines(path))
    rng.shuffle(pool)
    # Lines a strict URI parser refuses come first, so that every kind of
    # them is in the sample.
    pool.sort(key=lambda u: 0 if re.search(r'[]|\\{}^`"<> %\[]', u) else 1)
    taken = 0
    for u in pool:
        h = (path, host(u))
        if per.get(h, 0) >= cap:
            continue
        per[h] = per.get(h, 0) + 1
        picked.append(u)
        taken += 1
        if taken == most:
            break
rng.shuffle(picked)
with open(out, 'w', encoding='utf-8') as f:
    for u in picked:
        f.write(u + '\n')
PY
