/*
 * Builds the whole report in memory as one line of JSON before the output file is opened.
 */
#include "stepreport.h"

#include "json.h"
#include "run/outputfile.h"

namespace tessily::cli {

bool WriteStepReport(const TStepReport& r, const std::string& path, std::string& error) {
    TJsonWriter j;
    j.BeginObject().Key("step").String(r.step).Key("index");
    // Any negative index becomes null, so the cast to unsigned below cannot wrap.
    if (r.index < 0)
        j.Null();
    else
        j.Number(static_cast<uint64_t>(r.index));
    j.Key("ok").Bool(r.ok);
    // The keys that follow depend on `ok`: a failed step has no counts, a successful one no
    // `error` or `stopped`.
    if (!r.ok) {
        j.Key("error").String(r.error).Key("stopped").Bool(r.stopped);
    } else {
        j.Key("lines_read")
            .Number(r.linesRead)
            .Key("lines_written")
            .Number(r.linesWritten)
            .Key("keys")
            .Number(r.keys)
            .Key("summary")
            .String(r.summary)
            .Key("note")
            .String(r.note)
            .Key("warnings")
            .Strings(r.warnings);
    }
    j.EndObject();
    TOutputFile out;
    out.SetLineEnd("\n");
    // The first call that fails ends the chain, so Commit runs only once the line is written.
    if (!out.Open(path) || !out.WriteLine(j.Text()) || !out.Commit()) {
        error = out.error();
        return false;
    }
    return true;
}

} // namespace tessily::cli
