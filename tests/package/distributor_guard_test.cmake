# The distributor guard (cmake/distributor_guard.cmake) against a table of
# default upload URLs, each checked as a distribution build would check it:
#
#   cmake -D GUARD=cmake/distributor_guard.cmake -D PROJECT_SOURCE=. -D WORK_DIR=DIR \
#         -P tests/package/distributor_guard_test.cmake
#
# Times are relative to the real clock, as the guard's are. Every case's
# output is also searched for the signature, which must never be printed.
cmake_minimum_required(VERSION 3.25)

# SECONDS since 1970 as a SAS time; string(TIMESTAMP) formats
# SOURCE_DATE_EPOCH when that is set, which is used here to format any time.
function(sas_time seconds out)
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP text "%Y-%m-%dT%H:%M:%SZ" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
  string(REPLACE ":" "%3A" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

unset(ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP now "%s" UTC)
math(EXPR day "24 * 3600")
math(EXPR last_month "${now} - 30 * ${day}")
math(EXPR yesterday "${now} - ${day}")
math(EXPR in_10_days "${now} + 10 * ${day} + 3600")
math(EXPR in_a_year "${now} + 365 * ${day} + 3600")
sas_time(${last_month} st)
sas_time(${yesterday} se_expired)
sas_time(${in_10_days} se_10_days)
sas_time(${in_a_year} se_year)
string(REPLACE "%3A" ":" se_year_plain "${se_year}")
string(REPLACE "%3A" ":" se_10_days_plain "${se_10_days}")

# A signature that looks like a real one (base64 of 32 bytes).
set(secret "c2lnbmF0dXJlLW9mLXRoaXJ0eS10d28tYnl0ZXMhISE")
set(sig "${secret}%3D")
set(host "https://acct.blob.core.windows.net")
set(good "sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=cw&spr=https&sig=${sig}")

set(failures 0)
# check(NAME URL accepted|refused [TEXT...] [ENV VAR=VALUE...]): runs the
# guard on URL and expects that verdict and each TEXT in its output.
function(check name url verdict)
  cmake_parse_arguments(ARG "" "" "TEXT;ENV" ${ARGN})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV}
      ${CMAKE_COMMAND} -D FENDRELUPLOAD_DISTRIBUTION=ON -D "FENDRELUPLOAD_DEFAULT_URL=${url}" -P ${GUARD}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(problems "")
  if(verdict STREQUAL "accepted" AND NOT status EQUAL 0)
    list(APPEND problems "refused, expected accepted")
  elseif(verdict STREQUAL "refused" AND status EQUAL 0)
    list(APPEND problems "accepted, expected refused")
  endif()
  foreach(text IN LISTS ARG_TEXT)
    string(FIND "${output}" "${text}" at)
    if(at LESS 0)
      list(APPEND problems "no \"${text}\" in the output")
    endif()
  endforeach()
  string(FIND "${output}" "${secret}" at)
  if(at GREATER_EQUAL 0)
    list(APPEND problems "the signature is in the output")
  endif()
  if(problems)
    list(JOIN problems "; " problems)
    message("FAIL ${name}: ${problems}\n--- output:\n${output}---")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  else()
    message("ok   ${name}")
  endif()
endfunction()

check("a valid SAS, its expiry printed" "${host}/uploads?${good}" accepted
  TEXT "Default upload URL: ${host}/uploads, SAS valid from" "until ${se_year_plain} (365 days left)")
check("the same, keys in another order and %2B in the signature"
  "${host}/up-loads?sig=ab%2Bc${sig}&spr=https&sp=cw&sr=c&se=${se_year}&st=${st}&sv=2020-10-02" accepted)
check("a SAS that expired yesterday"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_expired}&sr=c&sp=cw&spr=https&sig=${sig}" refused
  TEXT "expired at")
check("expired, though SOURCE_DATE_EPOCH says 2020: the real clock counts"
  "${host}/uploads?sv=2020-10-02&st=2019-01-01&se=${se_expired}&sr=c&sp=cw&spr=https&sig=${sig}" refused
  TEXT "expired at" ENV SOURCE_DATE_EPOCH=1577836800)
check("a SAS that expires in 10 days: accepted with a warning"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_10_days}&sr=c&sp=cw&spr=https&sig=${sig}" accepted
  TEXT "CMake Warning" "expires at ${se_10_days_plain}, in 10 days")
check("no sp" "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&spr=https&sig=${sig}" refused
  TEXT "the SAS has no \"sp\"")
check("sp=racwd: more rights than create and write"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=racwd&spr=https&sig=${sig}" refused
  TEXT "sp=racwd: the permissions must be exactly cw")
check("http" "http://acct.blob.core.windows.net/uploads?${good}" refused
  TEXT "the scheme is \"http\", not https")
check("two path segments" "${host}/uploads/more?${good}" refused
  TEXT "the path \"/uploads/more\" is not exactly one container name")
check("no container" "${host}/?${good}" refused TEXT "is not exactly one container name")
check("no sig" "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=cw&spr=https" refused
  TEXT "the SAS has no \"sig\"")
check("a sig that is not base64: the development placeholder"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=cw&spr=https&sig=SET-AT-BUILD-TIME" refused
  TEXT "is not base64")
check("a sig with a raw +, which travels as a space"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=cw&spr=https&sig=ab+c${sig}" refused
  TEXT "not written as %2B")
check("a blob SAS (sr=b)" "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=b&sp=cw&spr=https&sig=${sig}"
  refused TEXT "sr=b: the resource type must be c")
check("HTTP allowed too (spr=https,http)"
  "${host}/uploads?sv=2020-10-02&st=${st}&se=${se_year}&sr=c&sp=cw&spr=https,http&sig=${sig}" refused
  TEXT "spr=https,http: the protocol must be https only")
check("se twice" "${host}/uploads?${good}&se=${se_year}" refused TEXT "the SAS has \"se\" 2 times")
check("an empty st" "${host}/uploads?sv=2020-10-02&st=&se=${se_year}&sr=c&sp=cw&spr=https&sig=${sig}" refused
  TEXT "the SAS's \"st\" is empty")
check("se not a time" "${host}/uploads?sv=2020-10-02&st=${st}&se=next-year&sr=c&sp=cw&spr=https&sig=${sig}"
  refused TEXT "se=next-year is not a UTC time")
check("st after se" "${host}/uploads?sv=2020-10-02&st=${se_year}&se=${se_10_days}&sr=c&sp=cw&spr=https&sig=${sig}"
  refused TEXT "no earlier than it expires")
check("a container name in capitals" "${host}/Uploads?${good}" refused TEXT "\"Uploads\" is not a container name")
check("credentials before the host" "https://user:pw@acct.blob.core.windows.net/uploads?${good}" refused
  TEXT "user name or password")
check("not a URL" "acct.blob.core.windows.net/uploads?${good}" refused TEXT "not an absolute URL")

# A development build keeps the placeholder; nothing is checked.
execute_process(
  COMMAND ${CMAKE_COMMAND} -D FENDRELUPLOAD_DISTRIBUTION=OFF -D "FENDRELUPLOAD_DEFAULT_URL=http://placeholder" -P ${GUARD}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0 AND output STREQUAL "")
  message("ok   a development build does not check the URL")
else()
  message("FAIL a development build does not check the URL: status ${status}\n${output}")
  math(EXPR failures "${failures} + 1")
endif()

# The project itself runs the guard when configured for distribution: its
# placeholder URL is refused before anything is built.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE} -B ${WORK_DIR} -G Ninja
    -D FENDRELUPLOAD_DISTRIBUTION=ON -D FENDRELUPLOAD_BUILD_TESTS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${WORK_DIR}")
string(FIND "${output}" "FENDRELUPLOAD_DEFAULT_URL is not fit for distribution" at)
if(NOT status EQUAL 0 AND at GREATER_EQUAL 0)
  message("ok   configuring the project for distribution refuses the placeholder URL")
else()
  message("FAIL configuring the project for distribution refuses the placeholder URL: status ${status}\n${output}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
