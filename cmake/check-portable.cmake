# cmake -DAGENT=<executable> -DREADELF=<readelf> -DOBJDUMP=<objdump> -DGLIBC_FLOOR=<x.y>
#       "-DSHARED=<sonames allowed besides glibc's>" -P check-portable.cmake
# Fails when the agent needs a library its hosts may lack, a glibc newer than the floor, or
# exports a symbol of a statically linked OpenSSL or of the glibc stand-ins (the shared libraries,
# libcurl's libssl among them, would bind to it).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} -dW ${AGENT} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${AGENT} failed")
endif()
execute_process(COMMAND ${OBJDUMP} -TW ${AGENT} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -T ${AGENT} failed")
endif()

set(problems)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" soname "${entry}")
  if(NOT soname MATCHES "^(libc|libm|libdl|libpthread|librt|ld-linux[-a-z0-9_]*)[.]so[.][0-9]+$"
     AND NOT soname IN_LIST SHARED)
    list(APPEND problems "needs ${soname}")
  endif()
endforeach()

string(REGEX MATCHALL "GLIBC_[0-9]+[.][0-9]+(\\.[0-9]+)?" versions "${symbols}")
list(REMOVE_DUPLICATES versions)
foreach(version IN LISTS versions)
  string(REPLACE "GLIBC_" "" number "${version}")
  if(number VERSION_GREATER GLIBC_FLOOR)
    string(REGEX MATCHALL "[^\n]*[(]${version}[)][^\n]*" users "${symbols}")
    list(APPEND problems "needs glibc ${number}: ${users}")
  endif()
endforeach()

string(REGEX MATCHALL "\n[0-9a-f]+ [^\n]*[.]text[^\n]*" defined "${symbols}")
foreach(line IN LISTS defined)
  if(line MATCHES " ((SSL|EVP|OPENSSL|X509|BIO|CRYPTO|ERR)_[A-Za-z0-9_]*|_dl_find_object|arc4random)$")
    list(APPEND problems "exports ${CMAKE_MATCH_1}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${AGENT} is not portable:\n  ${text}")
endif()
message(STATUS "${AGENT}: glibc ${GLIBC_FLOOR} or newer; needs ${needed}")
