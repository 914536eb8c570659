/*
 * Builds JSON text by appending values to one string as the calls come, with no tree and no
 * whitespace. Each value and key first goes through Separate, which writes a comma where one is
 * due; a stack with one flag per open object or array tells it whether something was written there
 * before. Callers keep the nesting right themselves: a Key before each member's value, and an End
 * for each Begin.
 */
#include "json.h"

#include "linestore/textcodec.h"

#include <cstdio>

namespace tessily::cli {

namespace {

void Escaped(std::string_view bytes, std::string& out) {
    const auto unit = [&](unsigned code) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    while (!bytes.empty()) {
        const size_t valid = Utf8ValidPrefix(bytes);
        for (const char ch : bytes.substr(0, valid)) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\')
                out.append(1, '\\').append(1, ch);
            else if (c < 0x20)
                unit(c);
            else
                out += ch;
        }
        if (valid == bytes.size())
            break;
        unit(0xDC00 + static_cast<unsigned char>(bytes[valid]));
        bytes.remove_prefix(valid + 1);
    }
}

} // namespace

void TJsonWriter::Separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // Outside any object or array the stack is empty, so no comma is written.
    if (!empty_.empty()) {
        if (!empty_.back())
            out_ += ',';
        empty_.back() = false;
    }
}

void TJsonWriter::Open(char bracket) {
    Separate();
    out_ += bracket;
    // Pushed after Separate, which has to settle the comma of the enclosing level first.
    empty_.push_back(true);
}

void TJsonWriter::Close(char bracket) {
    out_ += bracket;
    empty_.pop_back();
}

TJsonWriter& TJsonWriter::BeginObject() {
    Open('{');
    return *this;
}

TJsonWriter& TJsonWriter::EndObject() {
    Close('}');
    return *this;
}

TJsonWriter& TJsonWriter::BeginArray() {
    Open('[');
    return *this;
}

TJsonWriter& TJsonWriter::EndArray() {
    Close(']');
    return *this;
}

TJsonWriter& TJsonWriter::Key(std::string_view name) {
    Separate();
    out_ += '"';
    Escaped(name, out_);
    out_ += "\":";
    afterKey_ = true;
    return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view bytes) {
    Separate();
    out_ += '"';
    Escaped(bytes, out_);
    out_ += '"';
    return *this;
}

TJsonWriter& TJsonWriter::Number(uint64_t n) {
    Separate();
    out_ += std::to_string(n);
    return *this;
}

TJsonWriter& TJsonWriter::Bool(bool b) {
    Separate();
    out_ += b ? "true" : "false";
    return *this;
}

TJsonWriter& TJsonWriter::Null() {
    Separate();
    out_ += "null";
    return *this;
}

TJsonWriter& TJsonWriter::Strings(const std::vector<std::string>& list) {
    BeginArray();
    for (const std::string& s : list)
        String(s);
    return EndArray();
}

} // namespace tessily::cli
