# nlohmann::json's destructor flattens nested arrays and objects into a std::vector it allocates,
# so their deep nesting cannot overflow the stack. When that allocation fails, std::bad_alloc leaves
# the noexcept destructor and ends the program (nlohmann/json issue 5135, open upstream). The build
# uses the installed header with that flattening made to give up when it cannot allocate: what it
# has not flattened yet is then destroyed recursively, by the code that follows it.
#
# And a value that was null and failed to become an array or an object for want of memory kept the
# new type without its container, and was then destroyed through the container it never had (a read
# through a null pointer). The build makes the container before the type changes.
#
# Writes <binary dir>/nothrow_json/nlohmann/json.hpp and puts that folder first on every target's
# include path, so `#include <nlohmann/json.hpp>` finds it; the header's own includes still come
# from the installed package. Configuring fails if the installed header no longer has the code.

get_target_property(_tw_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(_tw_json_header nlohmann/json.hpp PATHS ${_tw_json_includes} NO_DEFAULT_PATH REQUIRED)
file(READ "${_tw_json_header}" _tw_json_text)

set(_tw_flatten_start "                // flatten the current json_value to a heap-allocated stack
                std::vector<basic_json> stack;
")
set(_tw_flatten_end "                    // it's now safe that current_item get destructed
                    // since it doesn't have any children
                }
")
string(FIND "${_tw_json_text}" "${_tw_flatten_start}" _tw_start)
string(FIND "${_tw_json_text}" "${_tw_flatten_end}" _tw_end)
if(_tw_start EQUAL -1 OR _tw_end EQUAL -1 OR _tw_end LESS _tw_start)
  message(FATAL_ERROR "${_tw_json_header}: json_value::destroy is not the one cmake/nlohmann_json_nothrow_destroy.cmake patches")
endif()
string(LENGTH "${_tw_flatten_end}" _tw_end_length)
math(EXPR _tw_after "${_tw_end} + ${_tw_end_length}")
string(SUBSTRING "${_tw_json_text}" 0 ${_tw_start} _tw_before_text)
math(EXPR _tw_flatten_length "${_tw_after} - ${_tw_start}")
string(SUBSTRING "${_tw_json_text}" ${_tw_start} ${_tw_flatten_length} _tw_flatten_text)
string(SUBSTRING "${_tw_json_text}" ${_tw_after} -1 _tw_after_text)
set(_tw_patched "${_tw_before_text}                try  // patched: without room for the stack, the rest is destroyed recursively below
                {
${_tw_flatten_text}                }
                catch (...)
                {
                }
${_tw_after_text}")

# A null value becomes an array or an object by taking the new type first and making its container
# second: make the container first, so that a value without memory for it stays null.
string(REGEX MATCHALL "m_type = value_t::(object|array);\n[ ]+m_value" _tw_conversions "${_tw_patched}")
list(LENGTH _tw_conversions _tw_conversion_count)
if(_tw_conversion_count LESS 10)
  message(FATAL_ERROR "${_tw_json_header}: the conversions of a null value are not the ones cmake/nlohmann_json_nothrow_destroy.cmake patches")
endif()
string(REGEX REPLACE "([ ]+)m_type = value_t::(object|array);\n([ ]+)(m_value[^;\n]*);\n"
       "\\1\\4; // patched: the container first\n\\3m_type = value_t::\\2;\n" _tw_patched "${_tw_patched}")

set(TW_NOTHROW_JSON_DIR "${CMAKE_BINARY_DIR}/nothrow_json")
file(WRITE "${TW_NOTHROW_JSON_DIR}/nlohmann/json.hpp.new" "${_tw_patched}")
configure_file("${TW_NOTHROW_JSON_DIR}/nlohmann/json.hpp.new" "${TW_NOTHROW_JSON_DIR}/nlohmann/json.hpp" COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tw_json_header}")
include_directories(BEFORE "${TW_NOTHROW_JSON_DIR}")
