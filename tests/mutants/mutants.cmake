# The mutants of the test program: each replaces one exact piece of a source file
# with a fault, and names the tests and examples that must fail because of it (the
# full names of the runner's "--- FAIL:" lines). A mutant whose piece is no longer
# in its file fails to build, so a mutant cannot quietly stop mutating anything.
#
# Read by tests/mutants/CMakeLists.txt and, at build time, by mutate.cmake.

set(HUSHVAL_MUTANTS
  marshal_text_reveals marshal_binary_reveals string_reveals source_quoted_twice example_line_changed)

# The text hook gives the held text.
set(marshal_text_reveals_FILE config/hushval/opaque.cc)
set(marshal_text_reveals_FROM [=[String::MarshalText() const { return MaskResult(); }]=])
set(marshal_text_reveals_TO
  [=[String::MarshalText() const { return {std::vector<std::uint8_t>(text_.begin(), text_.end()), std::error_code()}; }]=])
# JSON and YAML write a String through it: every example shows one.
set(marshal_text_reveals_FAILS TestStringMarshalText TestStringJSON
  Example_opaqueString Example_opaqueSlice Example_opaqueMap)

# The binary hook gives the held text.
set(marshal_binary_reveals_FILE config/hushval/opaque.cc)
set(marshal_binary_reveals_FROM [=[String::MarshalBinary() const { return MaskResult(); }]=])
set(marshal_binary_reveals_TO
  [=[String::MarshalBinary() const { return {std::vector<std::uint8_t>(text_.begin(), text_.end()), std::error_code()}; }]=])
set(marshal_binary_reveals_FAILS TestStringMarshalBinary)

# The String hook gives the held text.
set(string_reveals_FILE config/hushval/opaque.cc)
set(string_reveals_FROM [=[std::string String::ToString() const { return std::string(kMask); }]=])
set(string_reveals_TO [=[std::string String::ToString() const { return std::string(text_.begin(), text_.end()); }]=])
# Every verb but "%#v" formats it, for each of the three held texts.
set(string_reveals_FAILS TestStringFmt)
foreach(held opaque s veryveryveryveryveryveryveryveryveryverylong)
  foreach(verb %s %q %v %+v %x)
    list(APPEND string_reveals_FAILS "TestStringFmt/${held}/${verb}")
  endforeach()
endforeach()

# The source-literal hook quotes the mask twice: only "%#v" of a String uses it.
set(source_quoted_twice_FILE config/hushval/opaque.cc)
set(source_quoted_twice_FROM [=[verb::Sprintf("%#v", kMask);]=])
set(source_quoted_twice_TO [=[verb::Sprintf("%#v", verb::Sprintf("%#v", kMask));]=])
set(source_quoted_twice_FAILS TestStringFmt "TestStringFmt/opaque/%#v" "TestStringFmt/s/%#v"
  "TestStringFmt/veryveryveryveryveryveryveryveryveryverylong/%#v")

# One expected line of an example differs from what it prints.
set(example_line_changed_FILE config/hushval/doc_test.cc)
set(example_line_changed_FROM [=["    token: '[REDACTED]'\n"]=])
set(example_line_changed_TO [=["    token: '[CENSORED]'\n"]=])
set(example_line_changed_FAILS Example_opaqueMap)
