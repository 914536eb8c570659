// tessily-genurls: writes a synthetic URL list, one URL a line with CR LF
// ends, shaped like the crawl output the list tools are meant for: a few
// very popular hosts and a long tail (Zipf-like), http and https, some
// "www.", one to five path segments, some query strings, and a chosen share
// of lines that repeat an earlier line.
//
// Every distinct line is a pure function of the seed and its own number, so
// a repeat is made by regenerating an earlier number instead of keeping the
// lines in memory, and the same arguments always give the same file. Each
// distinct line carries an id that is a bijection of its number, so two
// distinct numbers never yield equal lines by chance and the repeat share
// written is the share asked for.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One SplitMix64 step used as a stateless hash: Mix(x) equals the first Next() of an Rng whose
// state is x. The step is a bijection, so different seeds or numbers never collapse to one value
// here, and the addition keeps 0 from mapping to 0.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// SplitMix64: the whole state is one counter, and every start value, 0 included, is valid. That
// makes it cheap enough to build a new one for each host and each line.
struct Rng {
    uint64_t s;
    uint64_t Next() {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) by multiply-shift; the bias is far below what matters here.
    uint32_t Below(uint32_t n) {
        // Scales the upper 32 bits of a draw: with n = 100, an upper half of 0x80000000 gives 50.
        // One draw is used up whatever n is.
        return static_cast<uint32_t>(((Next() >> 32) * static_cast<uint64_t>(n)) >> 32);
    }
    // The top 53 bits fill a double's precision exactly, so the result is a multiple of 2^-53 in
    // [0, 1) and never reaches 1.
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    bool Percent(uint32_t p) { return Below(100) < p; }
};

// Ids live in [0, 2^kIdBits): enough for 17 billion distinct lines, short
// enough to look like the article ids real sites use.
constexpr int kIdBits = 34;
constexpr uint64_t kIdMask = (uint64_t{1} << kIdBits) - 1;

// A bijection of [0, 2^kIdBits): odd multipliers and right xor-shifts are
// both invertible modulo a power of two, so distinct numbers keep distinct ids.
uint64_t IdOf(uint64_t n, uint64_t salt) {
    // Only the low 34 bits of number and salt count, so n and n + 2^34 share an id. The product
    // must be masked before each right shift; otherwise bits above the range would come down into
    // the id and two numbers could meet.
    uint64_t x = (n ^ salt) & kIdMask;
    x = (x * 0x5DEECE66Dull) & kIdMask;
    x ^= x >> 17;
    x = (x * 0x2545F4914F6CDD1Dull) & kIdMask;
    x ^= x >> 15;
    x = (x * 0x9E3779B97F4A7C15ull) & kIdMask;
    x ^= x >> 17;
    return x;
}

// The order and length of this table, and of those below, are part of the output: changing either
// gives another file for the same seed. A word listed twice, such as "events", is drawn twice as
// often.
const char* const kWords[] = {
    "news",     "blog",      "article", "story",    "products",  "product",   "category", "shop",
    "store",    "item",      "items",   "tag",      "tags",      "archive",   "archives", "page",
    "pages",    "post",      "posts",   "forum",    "thread",    "topic",     "user",     "users",
    "profile",  "media",     "images",  "video",    "videos",    "music",     "sport",    "sports",
    "world",    "business",  "tech",    "science",  "health",    "travel",    "food",     "style",
    "culture",  "politics",  "economy", "local",    "weather",   "events",    "about",    "contact",
    "help",     "support",   "docs",    "download", "downloads", "search",    "catalog",  "deals",
    "reviews",  "review",    "guide",   "guides",   "how-to",    "tips",      "best",     "top",
    "new",      "latest",    "popular", "home",     "garden",    "kitchen",   "books",    "games",
    "movies",   "series",    "cars",    "auto",     "bikes",     "fashion",   "women",    "men",
    "kids",     "baby",      "beauty",  "jobs",     "careers",   "events",    "city",     "region",
    "europe",   "asia",      "america", "africa",   "finance",   "markets",   "stocks",   "crypto",
    "energy",   "climate",   "space",   "research", "study",     "report",    "analysis", "opinion",
    "comment",  "comments",  "photos",  "gallery",  "live",      "results",   "season",   "team",
    "player",   "league",    "cup",     "final",    "school",    "education", "course",   "lesson",
    "recipe",   "recipes",   "wine",    "coffee",   "hotel",     "hotels",    "flights",  "rental",
    "house",    "apartment", "price",   "sale",     "offer",     "free",      "online",   "digital",
    "software", "hardware",  "mobile",  "phone",    "laptop",    "camera",    "audio",    "gaming",
};
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

const char* const kLangs[] = {"en", "de", "fr", "es", "it",    "nl",
                              "pl", "ru", "pt", "ja", "en-us", "en-gb"};
const char* const kScripts[] = {"index.php", "view.php", "item.asp",      "show",       "article",
                                "read",      "p",        "viewtopic.php", "detail.aspx"};
// None of these keys occurs in kParamKeys, so parameters added later in a query cannot repeat the
// key that holds the id.
const char* const kIdKeys[] = {"id", "p", "article", "item", "story_id", "t", "pid", "docid"};
const char* const kParamKeys[] = {"ref",  "utm_source", "utm_medium", "utm_campaign", "lang",
                                  "page", "sort",       "s",          "from",         "src"};
const char* const kSubdomains[] = {"blog.",  "shop.",  "news.", "m.",      "en.",
                                   "forum.", "store.", "de.",   "static.", "mail."};

struct Tld {
    const char* name;
    uint32_t weight;
};
// The weights add up to 100, so each reads as a percentage, but the constructor sums them itself
// and would take another total.
const Tld kTlds[] = {
    {".com", 48}, {".net", 8},  {".org", 7},    {".de", 6}, {".co.uk", 4},  {".ru", 4}, {".io", 3},
    {".fr", 3},   {".info", 2}, {".nl", 2},     {".jp", 2}, {".com.br", 2}, {".it", 2}, {".pl", 2},
    {".es", 1},   {".ca", 1},   {".com.au", 1}, {".in", 1}, {".eu", 1},
};

constexpr char kConsonants[] = "bcdfghjklmnprstvwxyz"; // 20
constexpr char kVowels[] = "aeiou";                    // 5

// Two-letter syllables make a prefix-free code, so each host number gives
// its own name; numbers are scrambled first so the popular hosts do not all
// get the shortest names.
void AppendHostName(uint64_t n, std::string& out) {
    // Writes n in base 100, lowest digit first, a syllable per digit. 1234 gives 34 ("ju") and
    // then 12 ("di"), so "judi"; 7 gives "ci" and is padded with a zero digit to "ciba". Longer
    // numbers end in a nonzero digit, so padding makes no two names equal.
    int syllables = 0;
    do {
        uint32_t s = static_cast<uint32_t>(n % 100);
        out += kConsonants[s / 5];
        out += kVowels[s % 5];
        n /= 100;
        ++syllables;
    } while (n != 0 || syllables < 2);
}

// What a host usually looks like. Make departs from both flags on a small share of lines, so one
// host turns up in several forms.
struct Host {
    std::string name; // without scheme and without "www."
    bool https;
    bool www;
};

enum class Shape { Url, Short, Long };

struct Options {
    std::string out = "-";
    uint64_t size = 0;
    // Tells a given size of 0, which makes an empty file, from no size limit at all.
    bool haveSize = false;
    uint64_t lines = 0;
    bool haveLines = false;
    // The chance for each line, so the share actually written only comes close to it; the summary
    // shows the real figure.
    double dup = 0.2;
    uint64_t seed = 1;
    uint32_t hosts = 200000;
    double zipf = 1.0;
    Shape shape = Shape::Url;
    uint64_t lineBytes = 4 << 20;
};

// The constructor builds the host table once, and Make then derives any line from its number
// alone. Make keeps nothing between calls, so numbers can be asked for in any order and as often
// as needed, which is how repeats are made.
class Generator {
public:
    // Only a reference to the options is kept, so they must outlive the generator and stay
    // unchanged.
    explicit Generator(const Options& o) : o_(o) {
        hosts_.reserve(o.hosts);
        cdf_.reserve(o.hosts);
        uint32_t tldTotal = 0;
        for (const Tld& t : kTlds)
            tldTotal += t.weight;
        // The host number space is scrambled by an odd multiplier modulo a
        // power of two that covers it, a bijection, so names stay distinct.
        uint64_t space = 1;
        // 200000 hosts give 262144, a single host gives 1.
        while (space < o.hosts)
            space <<= 1;
        double total = 0;
        for (uint32_t k = 0; k < o.hosts; ++k) {
            // Each host has its own stream, made from the seed and its rank. The constant sets
            // these streams apart from those for lines and for choosing repeats.
            Rng r{Mix(o.seed ^ 0x486F7374ull) ^ Mix(k)};
            Host h;
            bool sub = r.Percent(10);
            if (sub)
                h.name += kSubdomains[r.Below(std::size(kSubdomains))];
            // The syllables depend on rank and host count but not on the seed. With the default
            // count, rank 0 becomes 193394, digits 94, 33 and 19, so the most popular host is
            // built around "yujofu".
            AppendHostName((k * 0x9E3779B1ull + 0x3C6EF372ull) & (space - 1), h.name);
            if (r.Percent(8)) {
                h.name += '-';
                h.name += kWords[r.Below(kWordCount)];
            }
            // Walks the weights: t = 50 passes ".com" (48), leaving 2, which falls within ".net"
            // (8). As t is below the total, an entry is always found.
            uint32_t t = r.Below(tldTotal);
            for (const Tld& tld : kTlds) {
                if (t < tld.weight) {
                    h.name += tld.name;
                    break;
                }
                t -= tld.weight;
            }
            h.https = r.Percent(70);
            // A host with a subdomain skips this draw. That shifts nothing else, because it is the
            // last one taken from r.
            h.www = !sub && r.Percent(45);
            hosts_.push_back(std::move(h));
            // Rank k weighs 1 / (k + 1)^zipf: 1, 0.5, 0.333 and so on at exponent 1, and equal
            // weights at 0. The running sum is left unscaled; PickHost scales its draw instead.
            total += 1.0 / std::pow(static_cast<double>(k) + 1.0, o.zipf);
            cdf_.push_back(total);
        }
    }

    // Distinct line number n, without its line end.
    void Make(uint64_t n, std::string& out) {
        out.clear();
        // All choices for the line come from this one stream, so adding, dropping or reordering a
        // draw changes everything chosen after it in the same line.
        Rng r{Mix(o_.seed) ^ Mix(n ^ 0x4C696E65ull)};
        const uint64_t id = IdOf(n, o_.seed);
        const Host& h = PickHost(r);
        bool https = h.https != r.Percent(6);
        bool www = o_.shape != Shape::Short && h.www != r.Percent(5);
        out += https ? "https://" : "http://";
        if (www)
            out += "www.";
        out += h.name;
        switch (o_.shape) {
        case Shape::Short:
            out += '/';
            // An id below 2^34 takes at most seven base-36 digits.
            AppendBase36(id, out);
            return;
        case Shape::Long:
            MakeLong(r, id, out);
            return;
        case Shape::Url:
            MakeUrl(r, id, out);
            return;
        }
    }

private:
    const Host& PickHost(Rng& r) const {
        // Picks by inverse cumulative weight: with sums 1, 1.5 and 1.833, a u of 1.2 selects index
        // 1, the first host whose sum exceeds it.
        double u = r.Unit() * cdf_.back();
        size_t k =
            static_cast<size_t>(std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
        // Rounding can lift u to the very last sum, where upper_bound returns the end; the clamp
        // turns that into the last host.
        return hosts_[std::min(k, hosts_.size() - 1)];
    }

    static void AppendDecimal(uint64_t v, std::string& out) {
        char buf[24];
        int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
        out.append(buf, static_cast<size_t>(n));
    }

    static void AppendBase36(uint64_t v, std::string& out) {
        // Filled from the back, since the lowest digit comes first. A 64-bit value needs at most
        // 13 digits, and the do loop writes "0" for zero.
        char buf[16];
        int i = sizeof buf;
        do {
            buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
            v /= 36;
        } while (v != 0);
        out.append(buf + i, sizeof buf - static_cast<size_t>(i));
    }

    void AppendWord(Rng& r, std::string& out) const { out += kWords[r.Below(kWordCount)]; }

    void AppendSlug(Rng& r, uint32_t words, std::string& out) const {
        for (uint32_t w = 0; w < words; ++w) {
            if (w != 0)
                out += '-';
            AppendWord(r, out);
        }
    }

    void AppendPlainSegment(Rng& r, std::string& out) const {
        // 55% a word, 15% a year from 2005 to 2025, 10% a two-word slug, 10% a number from 1 to
        // 999, 10% a language code. None of these carries the id, so such segments recur freely
        // across lines.
        uint32_t kind = r.Below(100);
        if (kind < 55)
            AppendWord(r, out);
        else if (kind < 70)
            AppendDecimal(2005 + r.Below(21), out);
        else if (kind < 80)
            AppendSlug(r, 2, out);
        else if (kind < 90)
            AppendDecimal(1 + r.Below(999), out);
        else
            out += kLangs[r.Below(std::size(kLangs))];
    }

    void AppendParams(Rng& r, uint32_t count, bool first, std::string& out) const {
        for (uint32_t i = 0; i < count; ++i) {
            // The question mark appears only when this call opens the query. Pass first as false
            // if one is already in the URL.
            out += first && i == 0 ? '?' : '&';
            out += kParamKeys[r.Below(std::size(kParamKeys))];
            out += '=';
            if (r.Percent(50))
                AppendWord(r, out);
            else
                AppendDecimal(1 + r.Below(200), out);
        }
    }

    static uint32_t SegmentCount(Rng& r) {
        uint32_t p = r.Below(100);
        // One to five segments in shares of 20, 30, 25, 15 and 10 percent, 2.65 on average.
        return p < 20 ? 1 : p < 50 ? 2 : p < 75 ? 3 : p < 90 ? 4 : 5;
    }

    // The id goes into a slug, a numeric segment or a query, so each line
    // is distinct wherever its shape puts it.
    void MakeUrl(Rng& r, uint64_t id, std::string& out) const {
        if (r.Below(1000) < 3)
            out += ":8080";
        const uint32_t segments = SegmentCount(r);
        const uint32_t place = r.Below(100);
        // Stops one short, leaving the last segment for the id.
        for (uint32_t s = 0; s + 1 < segments; ++s) {
            out += '/';
            AppendPlainSegment(r, out);
        }
        out += '/';
        // 45% of lines end in a slug of two to five words with the id after its last hyphen, 25%
        // in the id as a decimal segment, and 30% hold it in a query.
        if (place < 45) {
            AppendSlug(r, 2 + r.Below(4), out);
            out += '-';
            AppendBase36(id, out);
            if (r.Percent(25))
                out += ".html";
        } else if (place < 70) {
            AppendDecimal(id, out);
            if (r.Percent(20))
                out += '/';
        } else {
            if (r.Percent(40))
                out += kScripts[r.Below(std::size(kScripts))];
            else
                AppendWord(r, out);
            out += '?';
            out += kIdKeys[r.Below(std::size(kIdKeys))];
            out += '=';
            AppendDecimal(id, out);
            AppendParams(r, r.Below(3), false, out);
            // The query is already open here; going on to the code below could add a second
            // question mark.
            return;
        }
        if (r.Percent(12))
            AppendParams(r, 1 + r.Below(2), true, out);
    }

    // A URL with a huge query value, lineBytes long give or take a quarter.
    void MakeLong(Rng& r, uint64_t id, std::string& out) const {
        out += '/';
        AppendWord(r, out);
        out += "/search?id=";
        AppendDecimal(id, out);
        out += "&q=";
        uint64_t quarter = o_.lineBytes / 4;
        // The target covers the whole line with scheme and host but without CR LF. For the default
        // 4194304 it lies between 3145728 and 5242880.
        uint64_t want = o_.lineBytes - quarter + (quarter != 0 ? r.Next() % (2 * quarter + 1) : 0);
        static const char kChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        size_t at = out.size();
        // When the prefix alone already reaches the target, nothing is cut and the query value
        // stays empty.
        if (want > at)
            out.resize(want);
        while (at < out.size()) {
            uint64_t bits = r.Next();
            // Each draw supplies ten characters of 6 bits, and its last 4 bits are dropped. The 64
            // characters need no escaping in a query.
            for (int k = 0; k < 10 && at < out.size(); ++k, bits >>= 6)
                out[at++] = kChars[bits & 63];
        }
    }

    const Options& o_;
    std::vector<Host> hosts_;
    // Running sums of the weights, at the same index as hosts_ and never decreasing, as the binary
    // search in PickHost requires.
    std::vector<double> cdf_;
};

// Collects lines into large writes. It neither closes the descriptor nor flushes when destroyed,
// so the caller must end with Flush and check its result.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buf_.reserve(kChunk); }
    bool Put(std::string_view a, std::string_view b = {}) {
        if (buf_.size() + a.size() + b.size() > kChunk && !Flush())
            return false;
        // A line larger than the buffer goes straight out. The test above was then true as well
        // and emptied the buffer, so the order of lines holds.
        if (a.size() + b.size() > kChunk)
            return Write(a) && Write(b);
        buf_.append(a);
        buf_.append(b);
        return true;
    }
    bool Flush() {
        bool ok = Write(buf_);
        // The buffer is dropped even after a failed write, so a false result is final: trying
        // again would leave a gap in the output.
        buf_.clear();
        return ok;
    }

private:
    static constexpr size_t kChunk = 8 << 20;
    bool Write(std::string_view s) {
        while (!s.empty()) {
            // write may take only part of the data, so the loop goes on with the rest. A signal
            // before any byte was taken just repeats the call, and a result of 0 counts as failure
            // instead of looping forever.
            ssize_t n = ::write(fd_, s.data(), s.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    int fd_;
    std::string buf_;
};

const char kUsage[] =
    "Usage: tessily-genurls (--size SIZE | --lines N) [options]\n"
    "Writes a synthetic URL list with CR LF line ends.\n"
    "  -o FILE            output file (default: standard output)\n"
    "  --size SIZE        exact file size in bytes; suffix K, M, G, T (powers of 1024)\n"
    "  --lines N          number of lines (with --size: whichever limit comes first)\n"
    "  --dup RATE         share of lines that repeat an earlier line, 0 <= RATE < 1\n"
    "                     (default 0.2)\n"
    "  --seed N           seed (default 1); same arguments, same file\n"
    "  --hosts N          number of distinct hosts (default 200000)\n"
    "  --zipf S           host popularity exponent (default 1.0)\n"
    "  --shape SHAPE      url (default), short (scheme, host and a short id),\n"
    "                     long (URLs of about --line-bytes each, give or take 25%)\n"
    "  --line-bytes SIZE  line length for --shape long (default 4M)\n"
    "A summary (lines, repeats, bytes) goes to standard error.\n";

bool ParseSize(const std::string& s, uint64_t& v) {
    char* end = nullptr;
    errno = 0;
    if (s.empty() || s[0] == '-')
        return false;
    // Fractions are allowed: "1.5G" is 1.5 * 1024^3 = 1610612736 bytes, and "0.3K" is rounded to
    // 307. What follows the number must be exactly one of the units below, in either case.
    double x = std::strtod(s.c_str(), &end);
    if (errno != 0 || end == s.c_str() || x < 0)
        return false;
    std::string unit(end);
    for (char& c : unit)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    double mul = 1;
    if (unit == "" || unit == "B")
        mul = 1;
    else if (unit == "K" || unit == "KB" || unit == "KIB")
        mul = 1024.0;
    else if (unit == "M" || unit == "MB" || unit == "MIB")
        mul = 1024.0 * 1024;
    else if (unit == "G" || unit == "GB" || unit == "GIB")
        mul = 1024.0 * 1024 * 1024;
    else if (unit == "T" || unit == "TB" || unit == "TIB")
        mul = 1024.0 * 1024 * 1024 * 1024;
    else
        return false;
    v = static_cast<uint64_t>(std::llround(x * mul));
    return true;
}

bool ParseUnsigned(const std::string& s, uint64_t& v) {
    // strtoull would skip leading blanks and accept a sign, wrapping "-1" to a huge number, so
    // anything but digits is refused first. Overflow then shows only in errno.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0;
}

bool Fail(std::string& err, std::string text) {
    err = std::move(text);
    return false;
}

// Every option but help takes the next argument as its value, even one that starts with a dash. If
// an option is given twice, the last one holds.
bool ParseArgs(int argc, char** argv, Options& o, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            err = "option " + a + " needs a value (or is unknown)";
            return false;
        }
        std::string v = argv[++i];
        uint64_t u = 0;
        char* end = nullptr;
        if (a == "-o" || a == "--output") {
            o.out = v;
        } else if (a == "--size") {
            if (!ParseSize(v, o.size))
                return Fail(err, "bad size '" + v + "'");
            o.haveSize = true;
        } else if (a == "--lines") {
            if (!ParseUnsigned(v, o.lines))
                return Fail(err, "bad line count '" + v + "'");
            o.haveLines = true;
        } else if (a == "--dup") {
            o.dup = std::strtod(v.c_str(), &end);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (end == v.c_str() || *end != 0 || !(o.dup >= 0 && o.dup < 1))
                return Fail(err, "--dup wants a rate from 0 up to (not including) 1");
        } else if (a == "--seed") {
            if (!ParseUnsigned(v, o.seed))
                return Fail(err, "bad seed '" + v + "'");
        } else if (a == "--hosts") {
            if (!ParseUnsigned(v, u) || u == 0 || u > 100000000)
                return Fail(err, "--hosts wants 1 to 100000000");
            o.hosts = static_cast<uint32_t>(u);
        } else if (a == "--zipf") {
            o.zipf = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != 0 || !(o.zipf >= 0 && o.zipf <= 5))
                return Fail(err, "--zipf wants an exponent from 0 to 5");
        } else if (a == "--shape") {
            if (v == "url")
                o.shape = Shape::Url;
            else if (v == "short")
                o.shape = Shape::Short;
            else if (v == "long")
                o.shape = Shape::Long;
            else
                return Fail(err, "unknown shape '" + v + "'");
        } else if (a == "--line-bytes") {
            if (!ParseSize(v, o.lineBytes) || o.lineBytes == 0)
                return Fail(err, "bad line length '" + v + "'");
        } else {
            err = "unknown option '" + a + "'";
            return false;
        }
    }
    if (!o.haveSize && !o.haveLines) {
        err = "give --size or --lines";
        return false;
    }
    // A size of 0 passes and yields an empty file. Refusing 1 also protects the subtraction of the
    // line end in main.
    if (o.haveSize && o.size == 1) {
        err = "a 1-byte file cannot hold a CR LF line";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string err;
    if (!ParseArgs(argc, argv, o, err)) {
        std::fprintf(stderr, "tessily-genurls: %s\nTry 'tessily-genurls --help'.\n", err.c_str());
        return 2;
    }
    int fd = STDOUT_FILENO;
    if (o.out != "-") {
        // Arguments are checked before this point, so a usage error leaves an existing file
        // untouched.
        fd = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "tessily-genurls: cannot create \"%s\": %s\n", o.out.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    Generator gen(o);
    Writer w(fd);
    // Choosing repeats has its own stream, so another --dup changes which numbers are written but
    // not the line belonging to a number.
    Rng pick{Mix(o.seed ^ 0x44757073ull)};
    // The last line is cut or padded to hit the size exactly; keeping this
    // much room before it makes sure that line keeps at least its scheme
    // and host whole.
    constexpr uint64_t kMinTail = 128;
    const uint64_t sizeLimit = o.haveSize ? o.size : UINT64_MAX;
    const uint64_t lineLimit = o.haveLines ? o.lines : UINT64_MAX;
    uint64_t written = 0, lines = 0, fresh = 0, repeats = 0;
    std::string line;
    bool ok = true;
    while (ok && lines < lineLimit && written < sizeLimit) {
        // The first line has nothing to repeat. Repeats are drawn evenly from the distinct numbers
        // so far, 0 to fresh - 1, however often each has already been repeated.
        bool repeat = fresh != 0 && pick.Unit() < o.dup;
        gen.Make(repeat ? pick.Next() % fresh : fresh, line);
        uint64_t need = line.size() + 2;
        uint64_t left = sizeLimit - written;
        // True if the line does not fit, or if it would leave 1 to 127 bytes. With 200 bytes left
        // and a need of 100, the line is padded to 198 plus CR LF instead of leaving 100. An exact
        // fit takes the normal path.
        if (o.haveSize && (need > left || (left - need != 0 && left - need < kMinTail))) {
            // The final line: a new one, fitted to the bytes that remain.
            // (lines + 1 < lineLimit is moot: the size limit ends the run.)
            if (repeat)
                gen.Make(fresh, line);
            repeat = false;
            // Cannot wrap: the size is at least 2 when the loop starts, and every line before the
            // last leaves either nothing or at least 128 bytes.
            uint64_t body = left - 2;
            if (line.size() > body) {
                line.resize(body);
            } else if (line.size() < body) {
                // The padding becomes a fragment, so the line still reads as a URL. Each filler
                // letter follows from its position, which keeps the output reproducible.
                line += '#';
                while (line.size() < body)
                    line += static_cast<char>('a' + line.size() % 26);
            }
            // Brings written exactly to the size limit, which ends the loop.
            need = left;
        }
        ok = w.Put(line, "\r\n");
        written += need;
        ++lines;
        if (repeat)
            ++repeats;
        else
            ++fresh;
    }
    ok = ok && w.Flush();
    // close can report a write error that was delayed until now, so its result counts as well.
    // Standard output is left open.
    if (ok && fd != STDOUT_FILENO && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "tessily-genurls: cannot write \"%s\": %s\n", o.out.c_str(),
                     std::strerror(errno));
        // A partial file is removed so that it cannot pass for a complete list. The message comes
        // first because unlink may change errno.
        if (o.out != "-")
            ::unlink(o.out.c_str());
        return 1;
    }
    // Goes to standard error because standard output may be carrying the list itself.
    std::fprintf(stderr,
                 "tessily-genurls: %llu lines (%llu distinct, %llu repeats, %.4f), %llu bytes\n",
                 static_cast<unsigned long long>(lines), static_cast<unsigned long long>(fresh),
                 static_cast<unsigned long long>(repeats),
                 lines != 0 ? static_cast<double>(repeats) / static_cast<double>(lines) : 0.0,
                 static_cast<unsigned long long>(written));
    return 0;
}
