/*
 * Turns GraphQL text into an executable document, a type system document or one constant value, by
 * recursive descent with one token of lookahead. Each entry point at the end sets up an arena,
 * builds a Parser over it and turns a ParseFailure thrown at any depth into the error of its
 * result. The parser reads from the arena's copy of the source, and the names of executable nodes
 * are views into that copy, so a document carries its arena with it. Child lists of selections and
 * arguments pass through per-thread scratch lists on their way into the arena.
 */
#include "platform/graphql/parser.h"

#include "platform/context/context.h"
#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <algorithm>

namespace nta::graphql {

// Recurses to the innermost name and adds the wrappers on the way out: a non-null list of non-null
// Int comes out as "[Int!]!". List and NonNull need `of` to be set.
std::string TypeRef::ToString() const {
  switch (kind) {
    case Kind::Named: return name;
    case Kind::List: return "[" + of->ToString() + "]";
    case Kind::NonNull: return of->ToString() + "!";
  }
  return {};
}

// Sets no kind, so it relies on a new TypeRef being of kind Named.
TypePtr TypeRef::Named(std::string n) {
  auto t = std::make_shared<TypeRef>();
  t->name = std::move(n);
  return t;
}
TypePtr TypeRef::ListOf(TypePtr of) {
  auto t = std::make_shared<TypeRef>();
  t->kind = Kind::List;
  t->of = std::move(of);
  return t;
}
// Does not look at whether `of` is non-null already; ParseType takes at most one bang after a
// type, so it never wraps twice.
TypePtr TypeRef::NonNullOf(TypePtr of) {
  auto t = std::make_shared<TypeRef>();
  t->kind = Kind::NonNull;
  t->of = std::move(of);
  return t;
}

// Compares structure and names and leaves locations out, so types from different places can be
// equal. [Int!] against [Int] matches at the list and then fails, NonNull against Named.
bool SameType(const TypeRef& a, const TypeRef& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TypeRef::Kind::Named) return a.name == b.name;
  return SameType(*a.of, *b.of);
}

namespace {

// Carries the error from Fail, Advance or LookAtStop up to the entry functions, which catch it.
// Other exceptions pass through them.
struct ParseFailure {
  SyntaxError error;
};

// Lists being parsed are gathered in scratch lists, one per nesting depth and kept by the
// thread from one document to the next, and then moved into the document's arena at their
// exact size. A scratch list that grew past a
// large document's needs is given back.
template <typename T>
class ScratchLists {
 public:
  // Growing levels_ can move the lists in it, so a reference obtained here must not be used after
  // a call that may ask for a deeper level.
  std::vector<T>& At(size_t depth) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    return levels_[depth];
  }
  // Moves what level `depth` gathered into the arena and empties the level.
  std::span<T> Take(size_t depth, Arena& arena) {
    // There is no bounds check: At must have been called for this depth before.
    std::vector<T>& level = levels_[depth];
    std::span<T> kept = arena.Keep(level);
    // Swapping with an empty vector releases the buffer, which clear() would keep. A capacity of
    // 256 stays for the next document, 257 is released.
    if (level.capacity() > kKeep) std::vector<T>().swap(level);
    return kept;
  }

 private:
  static constexpr size_t kKeep = 256;
  std::vector<std::vector<T>> levels_;
};

// One set of lists per thread, so parses on different threads need no lock. A parse must run to
// its end before another starts on the same thread, as both would use the same levels.
ScratchLists<Selection>& SelectionScratch() {
  static thread_local ScratchLists<Selection> lists;
  return lists;
}
ScratchLists<Argument>& ArgumentScratch() {
  static thread_local ScratchLists<Argument> lists;
  return lists;
}

// Between calls tok_ holds the next unread token. The constructor reads the first one, so it can
// already throw ParseFailure and has to run inside the caller's try block. That first token is
// read before StopWhen can be called and is not counted.
class Parser {
 public:
  // The source is lexed from the arena's copy of it, which the nodes' names point into.
  Parser(std::string_view src, Arena& arena) : arena_(arena), src_(arena.Copy(src)), lexer_(src_) { Advance(); }

  // The parse ends once `stop` is done (looked at every kStopTokens tokens).
  void StopWhen(const Context* stop) { stop_ = stop; }

  // `arena` must own the same arena that the parser was built on, since the document's names and
  // lists lie in it. Definitions may come in any order, and names used twice are not looked for
  // here.
  Document ParseExecutable(std::shared_ptr<Arena> arena) {
    Document doc;
    doc.arena = std::move(arena);
    // A document needs at least one definition, so a source without tokens is an error here,
    // whereas ParseTypeSystem returns an empty document for it.
    if (Peek(Token::Kind::End)) Fail(tok_.loc, fmt::format("Unexpected {}.", DescribeToken(tok_)));
    std::vector<OperationDefinition> operations;
    std::vector<FragmentDefinition> fragments;
    while (!Peek(Token::Kind::End)) {
      // The short form, a bare selection set: the operation keeps its default kind and has no
      // name, variables or directives.
      if (Peek(Token::Kind::BraceL)) {
        OperationDefinition op;
        op.loc = tok_.loc;
        op.selection_set = ParseSelectionSet();
        operations.push_back(std::move(op));
      } else if (Peek(Token::Kind::Name)) {
        // Refers to the current token's text, which the parse functions below overwrite as they
        // advance, so it must not be read after calling them.
        const std::string& kw = tok_.value;
        if (kw == "query" || kw == "mutation" || kw == "subscription") {
          operations.push_back(ParseOperation());
        } else if (kw == "fragment") {
          fragments.push_back(ParseFragment());
        } else {
          Unexpected();
        }
      } else {
        Unexpected();
      }
    }
    doc.operations = arena_.Keep(operations);
    doc.fragments = arena_.Keep(fragments);
    // Ids are given from 1 upwards, so this is both the number of sets and the highest id; a table
    // indexed by id needs one entry more.
    doc.selection_sets = selection_sets_;
    // Few fragments are found by a scan (Document::Fragment); only many get an index.
    if (doc.fragments.size() > 8)
      for (size_t i = 0; i < doc.fragments.size(); ++i) doc.fragment_index.emplace(doc.fragments[i].name, i);
    return doc;
  }

  TypeSystemDocument ParseTypeSystem(std::shared_ptr<Arena> arena) {
    TypeSystemDocument doc;
    doc.arena = std::move(arena);
    while (!Peek(Token::Kind::End)) {
      std::string description;
      if (Peek(Token::Kind::String) || Peek(Token::Kind::BlockString)) {
        description = tok_.value;
        Advance();
      }
      if (!Peek(Token::Kind::Name)) Unexpected();
      Location loc = tok_.loc;
      // Copied, unlike in ParseExecutable, because the comparisons below go on after Advance has
      // replaced the token.
      std::string kw = tok_.value;
      if (kw == "schema") {
        Advance();
        if (doc.schema.present) Fail(loc, "Must provide only one schema definition.");
        doc.schema.present = true;
        doc.schema.loc = loc;
        // Directives on the schema are checked for syntax and then dropped.
        ParseDirectives(true);
        Expect(Token::Kind::BraceL);
        while (!Skip(Token::Kind::BraceR)) {
          std::string op = ExpectName();
          Expect(Token::Kind::Colon);
          doc.schema.operation_types.emplace_back(op, ExpectName());
        }
        continue;
      }
      if (kw == "directive") {
        Advance();
        DirectiveDefinition d;
        d.loc = loc;
        d.description = description;
        Expect(Token::Kind::At);
        d.name = ExpectName();
        if (Peek(Token::Kind::ParenL)) d.args = ParseInputValueDefs(Token::Kind::ParenL, Token::Kind::ParenR);
        if (Peek(Token::Kind::Name) && tok_.value == "repeatable") {
          d.repeatable = true;
          Advance();
        }
        ExpectKeyword("on");
        // The first pipe is optional: "on FIELD | QUERY" and "on | FIELD | QUERY" give the same
        // two locations. The loop asks for at least one.
        Skip(Token::Kind::Pipe);
        do {
          d.locations.push_back(ExpectName());
        } while (Skip(Token::Kind::Pipe));
        doc.directives.push_back(std::move(d));
        continue;
      }
      TypeDefinition t;
      t.loc = loc;
      t.description = description;
      if (kw == "scalar") {
        t.kind = TypeDefinition::Kind::Scalar;
      } else if (kw == "type") {
        t.kind = TypeDefinition::Kind::Object;
      } else if (kw == "interface") {
        t.kind = TypeDefinition::Kind::Interface;
      } else if (kw == "union") {
        t.kind = TypeDefinition::Kind::Union;
      } else if (kw == "enum") {
        t.kind = TypeDefinition::Kind::Enum;
      } else if (kw == "input") {
        t.kind = TypeDefinition::Kind::InputObject;
      } else {
        Unexpected();
      }
      // The keyword is passed over only now, so that Unexpected above could still name it in its
      // message.
      Advance();
      t.name = ExpectName();
      if (t.kind == TypeDefinition::Kind::Object || t.kind == TypeDefinition::Kind::Interface) {
        if (Peek(Token::Kind::Name) && tok_.value == "implements") {
          Advance();
          // A leading ampersand is allowed, so "implements & A & B" reads like "implements A & B".
          Skip(Token::Kind::Amp);
          do {
            t.interfaces.push_back(ExpectName());
          } while (Skip(Token::Kind::Amp));
        }
      }
      t.directives = ParseDirectives(true);
      switch (t.kind) {
        case TypeDefinition::Kind::Object:
        case TypeDefinition::Kind::Interface:
          // The body is optional: a type without braces has no fields.
          if (Skip(Token::Kind::BraceL)) {
            while (!Skip(Token::Kind::BraceR)) t.fields.push_back(ParseFieldDef());
          }
          break;
        case TypeDefinition::Kind::InputObject:
          if (Peek(Token::Kind::BraceL)) t.input_fields = ParseInputValueDefs(Token::Kind::BraceL, Token::Kind::BraceR);
          break;
        case TypeDefinition::Kind::Enum:
          if (Skip(Token::Kind::BraceL)) {
            while (!Skip(Token::Kind::BraceR)) {
              EnumValueDefinition v;
              if (Peek(Token::Kind::String) || Peek(Token::Kind::BlockString)) {
                v.description = tok_.value;
                Advance();
              }
              v.loc = tok_.loc;
              v.name = ExpectName();
              // ParseValue reads these three names as Boolean and Null, so an enum value with such
              // a name could not be written as a literal.
              if (v.name == "true" || v.name == "false" || v.name == "null")
                Fail(v.loc, fmt::format("Name \"{}\" is reserved and cannot be used for an enum value.", v.name));
              v.directives = ParseDirectives(true);
              t.enum_values.push_back(std::move(v));
            }
          }
          break;
        case TypeDefinition::Kind::Union:
          // Without the equals sign the union has no members; with it at least one name must
          // follow, after an optional pipe.
          if (Skip(Token::Kind::Equals)) {
            Skip(Token::Kind::Pipe);
            do {
              t.union_members.push_back(ExpectName());
            } while (Skip(Token::Kind::Pipe));
          }
          break;
        case TypeDefinition::Kind::Scalar: break;
      }
      doc.types.push_back(std::move(t));
    }
    return doc;
  }

  // The value must be the whole source: "1 2" fails at the second token.
  Value ParseConstValueOnly() {
    Value v = ParseValue(true);
    if (!Peek(Token::Kind::End)) Unexpected();
    return v;
  }

 private:
  [[noreturn]] void Fail(Location loc, std::string message) { throw ParseFailure{{std::move(message), loc}}; }
  [[noreturn]] void Unexpected() { Fail(tok_.loc, fmt::format("Unexpected {}.", DescribeToken(tok_))); }

  // Overwrites tok_, so whatever is needed of the current token must be taken before. For the same
  // reason callers may move the text out of tok_.value just ahead of this call. Tokens are counted
  // only when there is a context to look at.
  void Advance() {
    SyntaxError err;
    if (!lexer_.Next(tok_, err)) throw ParseFailure{std::move(err)};
    if (stop_ && ++tokens_ % kStopTokens == 0) [[unlikely]] LookAtStop();
  }
  // Kept out of line so that Advance stays small. A stop is reported as a syntax error with
  // kStoppedMessage at the current token, and the message is what tells it from bad text.
  [[gnu::noinline]] void LookAtStop() {
    if (stop_->Done()) throw ParseFailure{SyntaxError{std::string(kStoppedMessage), tok_.loc}};
  }
  bool Peek(Token::Kind k) const { return tok_.kind == k; }
  // Consumes the token only on a match, so it serves as the end test of the list loops. These also
  // end when the closing token is missing: whatever parses the next item refuses the End token and
  // throws.
  bool Skip(Token::Kind k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  void Expect(Token::Kind k) {
    if (tok_.kind != k) Fail(tok_.loc, fmt::format("Expected \"{}\", found {}.", TokenKindName(k), DescribeToken(tok_)));
    Advance();
  }
  // Gives an owned string, for nodes that do not point into the arena; Name() gives a view
  // instead.
  std::string ExpectName() {
    if (tok_.kind != Token::Kind::Name) Fail(tok_.loc, fmt::format("Expected Name, found {}.", DescribeToken(tok_)));
    std::string n = std::move(tok_.value);
    Advance();
    return n;
  }
  // A name of the document's nodes: its text in the arena's copy of the source.
  std::string_view Name() {
    if (tok_.kind != Token::Kind::Name) Fail(tok_.loc, fmt::format("Expected Name, found {}.", DescribeToken(tok_)));
    // A name has no escapes, so its value is as long as its source text: "user" starting at offset
    // 2 is substr(2, 4). The view must be made before Advance replaces the token, and it lives as
    // long as the arena.
    std::string_view n = src_.substr(tok_.start, tok_.value.size());
    Advance();
    return n;
  }
  void ExpectKeyword(std::string_view kw) {
    if (tok_.kind != Token::Kind::Name || tok_.value != kw)
      Fail(tok_.loc, fmt::format("Expected \"{}\", found {}.", kw, DescribeToken(tok_)));
    Advance();
  }

  // Bounds the recursion of selection sets, types and values with one shared counter: in "{a(x:
  // [1])}" the set is at depth 1, the list at 2 and the number at 3. If the constructor throws,
  // the destructor does not run and depth_ stays raised, which no longer matters because the
  // failure ends this parser.
  struct DepthGuard {
    Parser& p;
    DepthGuard(Parser& parser, Location loc) : p(parser) {
      // Depth kMaxParseDepth itself is still accepted. The stack is tested as well, because a
      // parse may start with little of it left.
      if (++p.depth_ > kMaxParseDepth || stack::Exhausted()) p.Fail(loc, "Document is nested too deeply.");
    }
    ~DepthGuard() { --p.depth_; }
  };

  OperationDefinition ParseOperation() {
    OperationDefinition op;
    op.loc = tok_.loc;
    op.kind = Name();
    if (Peek(Token::Kind::Name)) op.name = Name();
    if (Skip(Token::Kind::ParenL)) {
      // Parentheses without a variable are an error; the loop alone would accept them.
      if (Peek(Token::Kind::ParenR)) Unexpected();
      std::vector<VariableDefinition> variables;
      while (!Skip(Token::Kind::ParenR)) {
        VariableDefinition v;
        v.loc = tok_.loc;
        Expect(Token::Kind::Dollar);
        v.name = Name();
        Expect(Token::Kind::Colon);
        v.type = ParseType();
        if (Skip(Token::Kind::Equals)) {
          v.has_default = true;
          // Defaults, and the directives on a variable definition, are constant: a variable inside
          // them is refused. The operation's own directives may use variables.
          v.default_value = ParseValue(true);
        }
        v.directives = ParseDirectives(true);
        variables.push_back(std::move(v));
      }
      op.variables = arena_.Keep(variables);
    }
    op.directives = ParseDirectives(false);
    op.selection_set = ParseSelectionSet();
    return op;
  }

  FragmentDefinition ParseFragment() {
    FragmentDefinition f;
    f.loc = tok_.loc;
    Advance();
    // ParseSelection takes "... on" as the start of an inline fragment, so a fragment of this name
    // could not be spread.
    if (Peek(Token::Kind::Name) && tok_.value == "on") Unexpected();
    f.name = Name();
    ExpectKeyword("on");
    f.type_loc = tok_.loc;
    f.type_condition = Name();
    f.directives = ParseDirectives(false);
    f.selection_set = ParseSelectionSet();
    return f;
  }

  SelectionSet ParseSelectionSet() {
    DepthGuard guard(*this, tok_.loc);
    SelectionSet set;
    set.loc = tok_.loc;
    // Numbered before the children are parsed, so an outer set has a lower id than those inside
    // it: in "{a{b}c{d}}" the outer set is 1, {b} is 2 and {d} is 3.
    set.id = ++selection_sets_;
    Expect(Token::Kind::BraceL);
    if (Peek(Token::Kind::BraceR)) Unexpected();
    // The level is that of this set; a failure leaves it to be emptied by the next use.
    auto& scratch = SelectionScratch();
    // Read after the guard has raised depth_, so a nested set gathers in another list than the
    // sets around it: in "{a{b}}" the outer uses level 1 and the inner level 2. Sets side by side
    // reuse the same level in turn.
    const size_t level = depth_;
    scratch.At(level).clear();
    while (!Skip(Token::Kind::BraceR)) {
      // Parsed into a local before the level is looked up again, because nested sets can grow the
      // scratch lists and move them. With both in one expression, At would be evaluated first and
      // its reference could dangle.
      Selection s = ParseSelection();
      scratch.At(level).push_back(std::move(s));
    }
    set.selections = scratch.Take(level, arena_);
    return set;
  }

  Selection ParseSelection() {
    Selection s;
    s.loc = tok_.loc;
    if (Skip(Token::Kind::Spread)) {
      // After the spread, a name other than "on" is a fragment spread. "on" starts an inline
      // fragment with a type condition, and anything else one without, as in "... @include(if: $x)
      // { id }".
      if (Peek(Token::Kind::Name) && tok_.value != "on") {
        s.kind = Selection::Kind::FragmentSpread;
        s.name = Name();
        s.directives = ParseDirectives(false);
        return s;
      }
      s.kind = Selection::Kind::InlineFragment;
      if (Peek(Token::Kind::Name)) {
        Advance();  // "on"
        s.type_condition = Name();
      }
      s.directives = ParseDirectives(false);
      s.selection_set = ParseSelectionSet();
      return s;
    }
    s.kind = Selection::Kind::Field;
    // Whether this is the alias or the field's name shows only at the next token: "small: pic"
    // gives alias small and name pic, while "pic" alone leaves the alias empty.
    std::string_view first = Name();
    if (Skip(Token::Kind::Colon)) {
      s.alias = first;
      s.name = Name();
    } else {
      s.name = first;
    }
    if (Peek(Token::Kind::ParenL)) s.args = ParseArguments(false);
    s.directives = ParseDirectives(false);
    // Optional here, since whether a field needs a selection set depends on its type, which the
    // parser does not know.
    if (Peek(Token::Kind::BraceL)) s.selection_set = ParseSelectionSet();
    return s;
  }

  std::span<Argument> ParseArguments(bool is_const) {
    Expect(Token::Kind::ParenL);
    if (Peek(Token::Kind::ParenR)) Unexpected();
    // Argument lists never nest (values hold none), so one level serves them all.
    auto& scratch = ArgumentScratch();
    scratch.At(0).clear();
    while (!Skip(Token::Kind::ParenR)) {
      Argument a;
      a.loc = tok_.loc;
      a.name = Name();
      Expect(Token::Kind::Colon);
      a.value = ParseValue(is_const);
      scratch.At(0).push_back(std::move(a));
    }
    return scratch.Take(0, arena_);
  }

  // Keeps source order and repeated directives. With `is_const` the arguments may not hold
  // variables.
  std::span<Directive> ParseDirectives(bool is_const) {
    if (!Peek(Token::Kind::At)) return {};
    std::vector<Directive> out;
    while (Peek(Token::Kind::At)) {
      Directive d;
      d.loc = tok_.loc;
      Advance();
      d.name = Name();
      if (Peek(Token::Kind::ParenL)) d.args = ParseArguments(is_const);
      out.push_back(std::move(d));
    }
    return arena_.Keep(out);
  }

  // For "[Int!]!" the inner call reads Int and its bang, then the closing bracket is expected, and
  // the last bang wraps the list. A second bang in a row is left as the next token, for the caller
  // to refuse.
  TypePtr ParseType() {
    DepthGuard guard(*this, tok_.loc);
    Location loc = tok_.loc;
    TypePtr t;
    if (Skip(Token::Kind::BracketL)) {
      TypePtr inner = ParseType();
      Expect(Token::Kind::BracketR);
      t = TypeRef::ListOf(inner);
    } else {
      t = TypeRef::Named(ExpectName());
    }
    if (Skip(Token::Kind::Bang)) t = TypeRef::NonNullOf(t);
    // The node was made as a non-const object in this very call and nobody else holds it yet, so
    // writing through the cast is defined. With a bang the location goes to the NonNull wrapper
    // and not to the type inside it.
    const_cast<TypeRef&>(*t).loc = loc;
    return t;
  }

  // Numbers keep their source text and are not converted or range-checked here. The value owns its
  // strings and takes nothing from the arena, so it can outlive the parser.
  Value ParseValue(bool is_const) {
    DepthGuard guard(*this, tok_.loc);
    Value v;
    v.loc = tok_.loc;
    switch (tok_.kind) {
      case Token::Kind::BracketL:
        Advance();
        v.kind = Value::Kind::List;
        while (!Skip(Token::Kind::BracketR)) {
          Value element = ParseValue(is_const);
          json::ChargeAppend(v.list);
          v.list.push_back(std::move(element));
        }
        return v;
      case Token::Kind::BraceL:
        Advance();
        v.kind = Value::Kind::Object;
        while (!Skip(Token::Kind::BraceR)) {
          std::string name = ExpectName();
          Expect(Token::Kind::Colon);
          Value member = ParseValue(is_const);
          json::ChargeAppend(v.fields);
          // Members stay in source order, and a repeated name is kept as a further member.
          v.fields.emplace_back(std::move(name), std::move(member));
        }
        return v;
      case Token::Kind::Int:
        v.kind = Value::Kind::Int;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Token::Kind::Float:
        v.kind = Value::Kind::Float;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Token::Kind::String:
      case Token::Kind::BlockString:
        v.kind = Value::Kind::String;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case Token::Kind::Name:
        // The match is case-sensitive: true, false and null are literals, while "True" or any
        // other name becomes an enum value.
        if (tok_.value == "true" || tok_.value == "false") {
          v.kind = Value::Kind::Boolean;
          v.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          v.kind = Value::Kind::Null;
        } else {
          v.kind = Value::Kind::Enum;
          v.text = std::move(tok_.value);
        }
        Advance();
        return v;
      case Token::Kind::Dollar:
        if (!is_const) {
          Advance();
          v.kind = Value::Kind::Variable;
          v.text = ExpectName();
          return v;
        }
        // Points at the dollar sign, which is still the current token. Fail does not return, so
        // control cannot run on into the default case.
        Fail(tok_.loc, "Unexpected variable in constant value.");
      default: Unexpected();
    }
  }

  FieldDefinition ParseFieldDef() {
    FieldDefinition f;
    if (Peek(Token::Kind::String) || Peek(Token::Kind::BlockString)) {
      f.description = tok_.value;
      Advance();
    }
    // Taken after the description, so that errors point at the field's name.
    f.loc = tok_.loc;
    f.name = ExpectName();
    if (Peek(Token::Kind::ParenL)) f.args = ParseInputValueDefs(Token::Kind::ParenL, Token::Kind::ParenR);
    Expect(Token::Kind::Colon);
    f.type = ParseType();
    f.directives = ParseDirectives(true);
    return f;
  }

  // Serves the arguments of fields and directives, in parentheses, and the fields of input types,
  // in braces; the two differ only in their delimiters.
  std::vector<InputValueDefinition> ParseInputValueDefs(Token::Kind open, Token::Kind close) {
    std::vector<InputValueDefinition> out;
    Expect(open);
    while (!Skip(close)) {
      InputValueDefinition d;
      if (Peek(Token::Kind::String) || Peek(Token::Kind::BlockString)) {
        d.description = tok_.value;
        Advance();
      }
      d.loc = tok_.loc;
      d.name = ExpectName();
      Expect(Token::Kind::Colon);
      d.type = ParseType();
      if (Skip(Token::Kind::Equals)) {
        d.has_default = true;
        d.default_value = ParseValue(true);
      }
      d.directives = ParseDirectives(true);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Null means that the parse is not stopped early.
  const Context* stop_ = nullptr;
  unsigned tokens_ = 0;
  // The order of these three members matters: they are initialized as declared, src_ from arena_
  // and lexer_ from src_.
  Arena& arena_;
  std::string_view src_;
  Lexer lexer_;
  Token tok_;
  // Also picks the scratch level of a selection set, so it must go up and down with the nesting
  // exactly.
  int depth_ = 0;
  uint32_t selection_sets_ = 0;
};


// A first block of the arena that most documents fit in: their nodes take about eight
// times their text.
std::shared_ptr<Arena> ArenaFor(std::string_view source) {
  // A source of 100 bytes gets the minimum of 1024, one of 10,000 bytes gets 80,000, and one of
  // 200,000 bytes is held to 1,048,576.
  return std::make_shared<Arena>(std::clamp<size_t>(source.size() * 8, 1024, 1 << 20));
}

}  // namespace

// The parser refers to the arena while its ownership moves into ParseExecutable and on into the
// document, so the arena stays alive throughout. On failure it is freed during unwinding, which
// the error survives because its message is a string of its own. `stop` may be null.
std::expected<Document, SyntaxError> ParseDocument(std::string_view source, const Context* stop) {
  try {
    auto arena = ArenaFor(source);
    Parser p(source, *arena);
    p.StopWhen(stop);
    return p.ParseExecutable(std::move(arena));
  } catch (ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<TypeSystemDocument, SyntaxError> ParseSchemaSource(std::string_view source) {
  try {
    auto arena = ArenaFor(source);
    Parser p(source, *arena);
    return p.ParseTypeSystem(std::move(arena));
  } catch (ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<Value, SyntaxError> ParseValueLiteral(std::string_view source) {
  try {
    // Holds just the copy of the source and is freed on return, which the returned value survives
    // as it owns its texts.
    Arena arena(source.size() + 64);
    Parser p(source, arena);
    return p.ParseConstValueOnly();
  } catch (ParseFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace nta::graphql
