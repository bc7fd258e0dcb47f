// Reading search answers of a fixed shape straight from their text, without a tree.
//
// A tree costs an allocation per string, object and member; a histogram's multi-search answer
// holds thousands of certnames. A Cursor hands out views into the text instead, and it
// takes only plain input: strings it hands out hold no escapes and only ASCII, numbers it
// hands out are integers that fit 64 bits, and values it skips are checked as JSON. On
// anything else it fails, and the caller reads the answer the general way (json::Parse
// and the tree), which gives the same records for every text the cursor takes and its own
// error or log line for the rest. So a reader here only has to be right on what it
// accepts; it may refuse whatever is unusual. The variables reader (platform/graphql/
// values.cpp) and the claims reader (auth/jwt.cpp) build values (decoded texts, a tree);
// this one only hands out views, which is what spares the allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nta::graphql::model {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Every step skips the whitespace before it and returns false when the text does not
  // hold what it asks for; the cursor then stays failed.
  bool Ok() const { return ok_; }
  bool Fail() { return ok_ = false; }

  // The next character is c (it is not consumed).
  bool Peek(char c) {
    if (!ok_) return false;
    Space();
    return p_ != end_ && *p_ == c;
  }
  // A string without escapes and with ASCII only, as a view into the text.
  bool String(std::string_view& out);
  // An integer (no fraction, no exponent) that fits 64 bits.
  bool Integer(int64_t& out);
  // Any one JSON value, checked; `out`, when given, is its text.
  bool Skip(std::string_view* out = nullptr);
  // Nothing but whitespace is left.
  bool AtEnd();
  // A bucket of a terms aggregation written as search services write it -
  // {"key": <string>, "doc_count": <integer>} and nothing else - read in one pass, `key`
  // its key. False, with the cursor where it was and not failed, for any other shape,
  // which is then read member by member.
  bool TermsBucket(std::string_view& key);

  // The members of an object: member(key) is called with the cursor at the member's
  // value, must read or skip that value and returns false to fail.
  template <typename F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    if (Next('}')) return true;
    while (true) {
      std::string_view key;
      if (!String(key) || !Take(':')) return Fail();
      if (!member(key)) return Fail();
      if (Next(',')) continue;
      if (Next('}')) return true;
      return Fail();
    }
  }
  // The elements of an array: element() reads or skips one and returns false to fail.
  template <typename F>
  bool Array(F&& element) {
    if (!Take('[')) return false;
    if (Next(']')) return true;
    while (true) {
      if (!element()) return Fail();
      if (Next(',')) continue;
      if (Next(']')) return true;
      return Fail();
    }
  }

 private:
  void Space() {
    // Answers are mostly compact: the common case is one comparison.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  bool Take(char c) {
    if (!ok_) return false;
    Space();
    if (p_ == end_ || *p_ != c) return Fail();
    ++p_;
    return true;
  }
  // Consumes c when it comes next.
  bool Next(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool SkipValue();

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// One search answer at the cursor (an object): aggregations() is called with the cursor
// at the value of its "aggregations" member and must read or skip it; a repeated member
// calls it again, and it must start over, as the last one counts. A multi-search item
// (`item`) must plainly be a 200 answer: a "status" other than the integer 200 or an
// "error" member fails, and the general path reports it.
template <typename F>
bool ReadAnswer(Cursor& c, bool item, F&& aggregations) {
  return c.Object([&](std::string_view key) {
    if (key == "aggregations") return aggregations();
    if (item && key == "error") return false;
    if (item && key == "status") {
      int64_t status = 0;
      return c.Integer(status) && status == 200;
    }
    return c.Skip();
  });
}

// The text of aggregations.result.value of one answer at the cursor, as Cursor::Skip
// gives it; empty when the answer has none.
bool ReadAggregationValueText(Cursor& c, bool item, std::string_view& value);

// The items of a multi-search answer: item(cursor, i) reads item i at the cursor (a repeated
// "responses" member starts again from 0, as the last one counts). False unless the text
// is plainly such an answer with `count` items.
template <typename F>
bool ReadMultiSearchItems(std::string_view body, size_t count, F&& item) {
  Cursor c(body);
  bool seen = false;
  size_t n = 0;
  bool ok = c.Object([&](std::string_view key) {
    if (key != "responses") return c.Skip();
    seen = true;
    n = 0;
    return c.Array([&] { return item(c, n++); });
  });
  return ok && c.AtEnd() && seen && n == count;
}

// The aggregation values of a multi-search answer holding `count` items, in order; false
// when the text is not plainly such an answer.
bool ReadMultiSearchValueTexts(std::string_view body, size_t count, std::vector<std::string_view>& values);

// The bucket keys of the terms aggregation "langs" of one answer at the cursor
// (aggregations.langs.buckets[].key), in order. Fails when the answer has none.
bool ReadTermsKeys(Cursor& c, bool item, std::vector<std::string_view>& keys);

}  // namespace nta::graphql::model
