// JSON for the programs that read what tessily-cli says: the plan of a
// spread run and the reports of its steps. Names and messages are bytes,
// not always UTF-8: a byte that is no part of well-formed UTF-8 is written
// as the lone surrogate U+DC80 + byte, which a reader that decodes file
// names the way Python does (surrogateescape) turns back into that byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessily::cli {

class TJsonWriter {
public:
    TJsonWriter& BeginObject();
    TJsonWriter& EndObject();
    TJsonWriter& BeginArray();
    TJsonWriter& EndArray();
    // The name of the next member of the object being written.
    TJsonWriter& Key(std::string_view name);
    TJsonWriter& String(std::string_view bytes);
    TJsonWriter& Number(uint64_t n);
    TJsonWriter& Bool(bool b);
    TJsonWriter& Null();
    TJsonWriter& Strings(const std::vector<std::string>& list);

    // The text so far; whole once every object and array is ended.
    const std::string& Text() const { return out_; }

private:
    void Open(char bracket);
    void Close(char bracket);
    // The comma before a value, unless it is the first or follows its key.
    void Separate();

    std::string out_;
    std::vector<bool> empty_; // per open object or array: nothing in it yet
    bool afterKey_ = false;
};

} // namespace tessily::cli
