# The distributor guard. A build meant for users (FENDRELUPLOAD_DISTRIBUTION=ON,
# as release and package builds are configured) refuses a default upload URL
# that is not a container URL with a create-and-write SAS over HTTPS, and one
# whose SAS has already expired: such a program would fail every upload, or
# hold more rights than it needs, on every machine it is handed to. It prints
# the SAS's expiry and warns when fewer than 30 days are left. Development
# builds (the option OFF) keep the placeholder URL and skip all of this.
#
# The form required, every query key present once and non-empty:
#   https://HOST/CONTAINER?sv=YYYY-MM-DD&st=TIME&se=TIME&sr=c&sp=cw&spr=https&sig=BASE64
# (keys in any order; TIME as YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss[.f]]Z, UTC).
#
# Also runs as a script, which is how its test drives it:
#   cmake -D FENDRELUPLOAD_DISTRIBUTION=ON -D FENDRELUPLOAD_DEFAULT_URL=URL -P cmake/distributor_guard.cmake
# The signature itself is never printed.

cmake_policy(VERSION 3.25)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  option(FENDRELUPLOAD_DISTRIBUTION
    "A build for users: refuse a default upload URL that is not a valid, unexpired create-and-write container SAS" OFF)
endif()

# Percent-decodes TEXT the way the program reads its query ("+" is a space)
# into OUT; sets OK to false on a malformed escape or a NUL byte.
function(_fendrel_guard_decode text out ok)
  set(${ok} FALSE PARENT_SCOPE)
  string(REPLACE "+" " " rest "${text}")
  set(decoded "")
  while(rest MATCHES "^([^%]*)%(.?.?)(.*)$")
    string(APPEND decoded "${CMAKE_MATCH_1}")
    set(hex "${CMAKE_MATCH_2}")
    set(rest "${CMAKE_MATCH_3}")
    if(NOT hex MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]$" OR hex STREQUAL "00")
      return()
    endif()
    math(EXPR code "0x${hex}")
    string(ASCII ${code} char)
    string(APPEND decoded "${char}")
  endwhile()
  string(APPEND decoded "${rest}")
  set(${out} "${decoded}" PARENT_SCOPE)
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# Reads a SAS time (UTC) into seconds since 1970; sets OUT, or OUT-NOTFOUND
# when TEXT is not one of the forms the service accepts.
function(_fendrel_guard_epoch text out)
  set(${out} "${out}-NOTFOUND" PARENT_SCOPE)
  set(d "[0-9][0-9]")
  if(NOT text MATCHES "^(${d}${d})-(${d})-(${d})(T(${d}):(${d})(:(${d})(\\.[0-9]+)?)?Z)?$")
    return()
  endif()
  # Leading zeros are fine: math() reads every number as decimal.
  set(parts "")
  foreach(i 1 2 3 5 6 8)
    list(APPEND parts "0${CMAKE_MATCH_${i}}")
  endforeach()
  list(GET parts 0 y)
  list(GET parts 1 m)
  list(GET parts 2 day)
  list(GET parts 3 hour)
  list(GET parts 4 minute)
  list(GET parts 5 second)
  if(m LESS 1 OR m GREATER 12 OR day LESS 1 OR day GREATER 31 OR hour GREATER 23 OR minute GREATER 59
     OR second GREATER 59)
    return()
  endif()
  # Days since 1970-01-01 of a proleptic Gregorian date, counting years from
  # March so that the leap day comes last.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + (153 * ${mp} + 2) / 5 + ${day} - 1")
  math(EXPR seconds "((${era} * 146097 + ${doe} - 719468) * 24 + ${hour}) * 3600 + ${minute} * 60 + ${second}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Checks URL and sets, in the caller: PREFIX_PROBLEMS (a list of reasons,
# empty when the URL is fit), PREFIX_ORIGIN (scheme, host and container),
# PREFIX_START and PREFIX_EXPIRY (the SAS times as written) and
# PREFIX_START_EPOCH and PREFIX_EXPIRY_EPOCH (in seconds, when readable).
function(_fendrel_guard_check url prefix)
  set(problems "")
  set(origin "")
  set(times "")
  set(epochs "")
  if(url MATCHES ";")
    # Also the one character a CMake list cannot hold.
    list(APPEND problems "it holds a semicolon, which the program drops with the query pair that holds it")
  elseif(NOT url MATCHES "^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(\\?([^#]*))?(#.*)?$")
    list(APPEND problems "it is not an absolute URL (SCHEME://HOST/CONTAINER?SAS)")
  else()
    set(scheme "${CMAKE_MATCH_1}")
    set(authority "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    set(query "${CMAKE_MATCH_5}")
    set(fragment "${CMAKE_MATCH_6}")
    set(origin "${scheme}://${authority}${path}")
    string(TOLOWER "${scheme}" scheme)
    if(NOT scheme STREQUAL "https")
      list(APPEND problems "the scheme is \"${scheme}\", not https")
    endif()
    if(authority STREQUAL "" OR authority MATCHES "^:")
      list(APPEND problems "it names no host")
    elseif(authority MATCHES "@")
      set(origin "${scheme}://HOST${path}")
      list(APPEND problems "it carries a user name or password before the host")
    endif()
    if(NOT path MATCHES "^/([^/]+)$")
      list(APPEND problems "the path \"${path}\" is not exactly one container name (/CONTAINER)")
    else()
      set(container "${CMAKE_MATCH_1}")
      string(LENGTH "${container}" length)
      if(NOT container STREQUAL "$root" AND
         (length LESS 3 OR length GREATER 63 OR NOT container MATCHES "^[a-z0-9]+(-[a-z0-9]+)*$"))
        list(APPEND problems "\"${container}\" is not a container name (3 to 63 lower-case letters, digits and single hyphens inside)")
      endif()
    endif()
    if(NOT fragment STREQUAL "")
      list(APPEND problems "it has a fragment (#...)")
    endif()

    # The query as the program reads it: pairs split at "&", key and value at
    # the first "=", empty pieces skipped.
    string(REPLACE "&" ";" pieces "${query}")
    foreach(key sv st se sr sp spr sig)
      set(count_${key} 0)
      set(value_${key} "")
    endforeach()
    foreach(piece IN LISTS pieces)
      string(FIND "${piece}" "=" equals)
      if(equals LESS 0)
        set(key "${piece}")
        set(value "")
      else()
        string(SUBSTRING "${piece}" 0 ${equals} key)
        math(EXPR after "${equals} + 1")
        string(SUBSTRING "${piece}" ${after} -1 value)
      endif()
      if(DEFINED count_${key})
        math(EXPR count_${key} "${count_${key}} + 1")
        set(raw_${key} "${value}")
        _fendrel_guard_decode("${value}" value_${key} decoded_${key})
      endif()
    endforeach()

    set(present "")
    foreach(key sv st se sr sp spr sig)
      if(count_${key} EQUAL 0)
        list(APPEND problems "the SAS has no \"${key}\"")
      elseif(count_${key} GREATER 1)
        list(APPEND problems "the SAS has \"${key}\" ${count_${key}} times")
      elseif(NOT decoded_${key})
        list(APPEND problems "the SAS's \"${key}\" is not percent-encoded correctly")
      elseif(value_${key} STREQUAL "")
        list(APPEND problems "the SAS's \"${key}\" is empty")
      else()
        list(APPEND present ${key})
      endif()
    endforeach()

    # What the SAS allows: one container (sr=c), creating and writing blobs
    # only (sp=cw: no read, list or delete), over HTTPS only.
    foreach(rule "sr;c;the resource type must be c (one container)"
                 "sp;cw;the permissions must be exactly cw (create and write)"
                 "spr;https;the protocol must be https only")
      list(GET rule 0 key)
      list(GET rule 1 wanted)
      list(GET rule 2 why)
      if(key IN_LIST present AND NOT value_${key} STREQUAL wanted)
        list(APPEND problems "${key}=${raw_${key}}: ${why}")
      endif()
    endforeach()
    if(sv IN_LIST present AND NOT value_sv MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
      list(APPEND problems "sv=${raw_sv} is not a service version (YYYY-MM-DD)")
    endif()
    if(sig IN_LIST present)
      # An HMAC in base64. A "+" written as such reaches the service as a
      # space (it must be %2B), a common copy-and-paste fault.
      if(value_sig MATCHES " " AND raw_sig MATCHES "\\+")
        list(APPEND problems "the SAS's \"sig\" holds a \"+\" that is not written as %2B")
      else()
        string(LENGTH "${value_sig}" length)
        math(EXPR rest "${length} % 4")
        if(NOT value_sig MATCHES "^[A-Za-z0-9+/]+=?=?$" OR NOT rest EQUAL 0)
          list(APPEND problems "the SAS's \"sig\" is not base64 after percent-decoding")
        endif()
      endif()
    endif()
    foreach(key st se)
      if(key IN_LIST present)
        _fendrel_guard_epoch("${value_${key}}" epoch_${key})
        if(NOT epoch_${key})
          list(APPEND problems "${key}=${raw_${key}} is not a UTC time (YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss]Z)")
        endif()
      endif()
    endforeach()
    if(epoch_st AND epoch_se AND NOT epoch_st LESS epoch_se)
      list(APPEND problems "the SAS starts (st=${value_st}) no earlier than it expires (se=${value_se})")
    endif()
  endif()
  set(${prefix}_PROBLEMS "${problems}" PARENT_SCOPE)
  set(${prefix}_ORIGIN "${origin}" PARENT_SCOPE)
  set(${prefix}_START "${value_st}" PARENT_SCOPE)
  set(${prefix}_EXPIRY "${value_se}" PARENT_SCOPE)
  set(${prefix}_START_EPOCH "${epoch_st}" PARENT_SCOPE)
  set(${prefix}_EXPIRY_EPOCH "${epoch_se}" PARENT_SCOPE)
endfunction()

function(_fendrel_guard_run)
  _fendrel_guard_check("${FENDRELUPLOAD_DEFAULT_URL}" sas)

  # The real time now: string(TIMESTAMP) would answer SOURCE_DATE_EPOCH,
  # which a reproducible build sets to the commit's time.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
    unset(ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP now "%s" UTC)
    set(ENV{SOURCE_DATE_EPOCH} "${source_date_epoch}")
  else()
    string(TIMESTAMP now "%s" UTC)
  endif()

  if(sas_EXPIRY_EPOCH AND NOT sas_EXPIRY_EPOCH GREATER now)
    list(APPEND sas_PROBLEMS "its SAS expired at ${sas_EXPIRY} (se): every upload would be refused")
  endif()
  if(sas_PROBLEMS)
    list(JOIN sas_PROBLEMS "\n  - " reasons)
    message(FATAL_ERROR
      "FENDRELUPLOAD_DEFAULT_URL is not fit for distribution:\n  - ${reasons}\n"
      "It must be a container URL with a service SAS that allows creating and writing "
      "blobs in that container over HTTPS only:\n"
      "  https://ACCOUNT.blob.core.windows.net/CONTAINER?sv=...&st=...&se=...&sr=c&sp=cw&spr=https&sig=...\n"
      "(a development build, FENDRELUPLOAD_DISTRIBUTION=OFF, does not check it).")
  endif()

  math(EXPR days_left "(${sas_EXPIRY_EPOCH} - ${now}) / 86400")
  message(STATUS "Default upload URL: ${sas_ORIGIN}, SAS valid from ${sas_START} until ${sas_EXPIRY} (${days_left} days left)")
  if(sas_START_EPOCH GREATER now)
    message(WARNING "The default upload URL's SAS is not valid before ${sas_START} (st): "
      "uploads before then will be refused.")
  endif()
  math(EXPR warn_from "${sas_EXPIRY_EPOCH} - 30 * 86400")
  if(now GREATER_EQUAL warn_from)
    message(WARNING
      "****************************************************************\n"
      "The default upload URL's SAS expires at ${sas_EXPIRY}, in ${days_left} days.\n"
      "After that every upload of this build is refused: issue a new SAS\n"
      "and release a build with it before then.\n"
      "****************************************************************")
  endif()
endfunction()

if(FENDRELUPLOAD_DISTRIBUTION)
  _fendrel_guard_run()
endif()
