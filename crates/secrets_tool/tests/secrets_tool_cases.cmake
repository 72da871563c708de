# One case of service-secrets' command line, run on the built program and on secrets files in a
# scratch folder of the case's own:
#   cmake -DCASE=name -DTOOL=exe -DWRITE_HEX=exe [-DEMULATOR=wine] -DVERSION=x.y.z
#         -DWORK=folder -P secrets_tool_cases.cmake
# Every run's standard output and error are searched for the planted value: only get may print
# it.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../tool_support/tests/tool_cases.cmake")
unset(ENV{SERVICE_SECRETS_PASSPHRASE})
unset(ENV{SERVICE_SECRETS_NEW_PASSPHRASE})

# The values the cases keep; none may appear in any output but get's.
set(planted "PLANTED-7d41c9")
set(planted_passphrase "PLANTED-PASSPHRASE-52ae")
# "PLANTED-7d41c9\nsecond line\0after NUL\n" as hex: a value with a newline and a NUL byte.
string(HEX "${planted}" planted_hex)
string(HEX "second line" second_hex)
string(HEX "after NUL" after_hex)
set(value_hex "${planted_hex}0a${second_hex}00${after_hex}0a")

# Runs service-secrets as run_tool_with_input does, and fails when a planted secret shows in any
# output but get's standard output.
function(tool_with_input input)
  run_tool_with_input("${input}" ${ARGN})
  set(command "")
  if(ARGN)
    list(GET ARGN 0 command)
  endif()
  string(HEX "${planted_passphrase}" passphrase_hex)
  foreach(secret_hex "${planted_hex}" "${passphrase_hex}")
    if(err_hex MATCHES "^(..)*${secret_hex}" OR
        (NOT command STREQUAL "get" AND out_hex MATCHES "^(..)*${secret_hex}"))
      message(FATAL_ERROR "${ran}: a secret in the output:\n${out}\n${err}")
    endif()
  endforeach()
  foreach(variable exit out err out_hex ran)
    set(${variable} "${${variable}}" PARENT_SCOPE)
  endforeach()
endfunction()

macro(tool)
  tool_with_input("" ${ARGN})
endmacro()

function(write_hex name hex)
  execute_process(COMMAND ${EMULATOR} "${WRITE_HEX}" "${name}" "${hex}"
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE code ERROR_VARIABLE problem)
  if(NOT code STREQUAL "0")
    message(FATAL_ERROR "write_hex ${name} failed (${code}): ${problem}")
  endif()
endfunction()

# A failure: exit status 1, nothing on standard output, the key line (when given) and one error
# line matching `pattern` on standard error.
function(expect_failure key_line pattern)
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stdout" "${out}" "")
  expect_match("stderr" "${err}" "^${key_line}error: ${pattern}\n$")
endfunction()

set(key_file_line "key: the key file k.key\n")
set(passphrase_line "key: the passphrase in SERVICE_SECRETS_PASSPHRASE\n")
set(min_warning "warning: --cost min protects a passphrase poorly: a guess costs almost nothing. Use it for test files only.\n")

# A file with two entries, keyed with k.key.
macro(make_keyed_file)
  tool(init s.secrets --key-file k.key)
  expect_run(0 "created key file k.key\ncreated s.secrets\n" "${key_file_line}")
  write_hex(value.bin "${value_hex}")
  tool_with_input(value.bin set s.secrets encfile:github/oauth --key-file k.key)
  expect_run(0 "stored encfile:github/oauth\n" "${key_file_line}")
  file(WRITE "${WORK}/plain.txt" "shpat_value")
  tool_with_input(plain.txt set s.secrets encfile:shopify/token --key-file=k.key)
  expect_run(0 "stored encfile:shopify/token\n" "${key_file_line}")
endmacro()

if(CASE STREQUAL "key_file_round_trip")
  make_keyed_file()
  file(SIZE "${WORK}/k.key" key_size)
  expect_equal("key file size" "${key_size}" "32")
  # The value comes back exactly: the newline, the NUL, the final newline; nothing added.
  tool(get s.secrets encfile:github/oauth --key-file k.key)
  expect_equal("exit status" "${exit}" "0")
  expect_equal("stderr" "${err}" "${key_file_line}")
  expect_equal("value bytes" "${out_hex}" "${value_hex}")
  tool(get s.secrets encfile:shopify/token --key-file k.key)
  expect_run(0 "shpat_value" "${key_file_line}")
  tool(list s.secrets --key-file k.key)
  expect_run(0 "encfile:github/oauth\nencfile:shopify/token\n" "${key_file_line}")
  tool(verify s.secrets --key-file k.key)
  expect_run(0 "ok: 2 entries, generation 3 (format version 1, 1 key slot)\nslot 1: key file, opened by this key\n" "${key_file_line}")
  tool(remove s.secrets encfile:github/oauth --key-file k.key)
  expect_run(0 "removed encfile:github/oauth\n" "${key_file_line}")
  tool(get s.secrets encfile:github/oauth --key-file k.key)
  expect_failure("${key_file_line}" "no secret encfile:github/oauth in \"s\\.secrets\"")
  tool(remove s.secrets encfile:github/oauth --key-file k.key)
  expect_failure("${key_file_line}" "no secret encfile:github/oauth in \"s\\.secrets\"")
  tool(list s.secrets --key-file k.key)
  expect_run(0 "encfile:shopify/token\n" "${key_file_line}")
  # Only the secrets file, its lock file and the key: no temporary file left behind.
  file(GLOB names RELATIVE "${WORK}" "${WORK}/*")
  list(SORT names)
  expect_equal("files" "${names}" "k.key;plain.txt;s.secrets;s.secrets.lock;value.bin")

elseif(CASE STREQUAL "passphrase_and_rekey")
  set(ENV{SERVICE_SECRETS_PASSPHRASE} "${planted_passphrase}")
  tool(init p.secrets --cost min)
  expect_run(0 "created p.secrets\n" "${passphrase_line}${min_warning}")
  write_hex(value.bin "${value_hex}")
  tool_with_input(value.bin set p.secrets encfile:token)
  expect_run(0 "stored encfile:token\n" "${passphrase_line}")
  tool(init p.secrets --cost min)
  expect_failure("${passphrase_line}" "p\\.secrets already exists")

  set(ENV{SERVICE_SECRETS_PASSPHRASE} "wrong")
  tool(get p.secrets encfile:token)
  expect_failure("${passphrase_line}" "locked: the passphrase opens no key slot of \"p\\.secrets\"")
  tool(get p.secrets encfile:token --key-file absent.key)
  expect_failure("key: the key file absent.key\n"
    "locked: cannot open key file \"absent\\.key\": [^\n]* \\(the key of \"p\\.secrets\"\\)")

  # A new passphrase, then a new key file: each time the old key stops opening the file.
  set(ENV{SERVICE_SECRETS_PASSPHRASE} "${planted_passphrase}")
  set(ENV{SERVICE_SECRETS_NEW_PASSPHRASE} "second passphrase")
  tool(rekey p.secrets --cost min)
  expect_run(0 "re-keyed p.secrets: a new data key seals it, and only the new key opens it\n"
    "${passphrase_line}${min_warning}new key: the passphrase in SERVICE_SECRETS_NEW_PASSPHRASE\n")
  tool(get p.secrets encfile:token)
  expect_failure("${passphrase_line}" "locked: the passphrase opens no key slot of \"p\\.secrets\"")
  set(ENV{SERVICE_SECRETS_PASSPHRASE} "second passphrase")
  tool(get p.secrets encfile:token)
  expect_equal("value bytes" "${out_hex}" "${value_hex}")
  tool(rekey p.secrets --new-key-file new.key)
  expect_run(0 "created key file new.key\nre-keyed p.secrets: a new data key seals it, and only the new key opens it\n"
    "${passphrase_line}new key: the key file new.key\n")
  tool(verify p.secrets)
  expect_failure("${passphrase_line}" "locked: no key slot for a passphrase in \"p\\.secrets\"")
  tool(verify p.secrets --key-file new.key)
  expect_run(0 "ok: 1 entry, generation 4 (format version 1, 1 key slot)\nslot 1: key file, opened by this key\n"
    "key: the key file new.key\n")

elseif(CASE STREQUAL "damaged_file")
  make_keyed_file()
  file(READ "${WORK}/s.secrets" bytes HEX)
  # The last byte of the body's tag, changed.
  string(LENGTH "${bytes}" length)
  math(EXPR last "${length} - 2")
  string(SUBSTRING "${bytes}" 0 ${last} head)
  string(SUBSTRING "${bytes}" ${last} 2 tail)
  if(tail STREQUAL "00")
    set(tail "01")
  else()
    set(tail "00")
  endif()
  write_hex(s.secrets "${head}${tail}")
  foreach(command "get;s.secrets;encfile:shopify/token" "list;s.secrets" "verify;s.secrets")
    tool(${command} --key-file k.key)
    expect_failure("${key_file_line}" "\"s\\.secrets\" fails authentication: it was changed or damaged")
  endforeach()
  tool(verify s.secrets --key-file k.key --json)
  expect_equal("exit status" "${exit}" "1")
  expect_json("${out}" STRING "s.secrets" file)
  expect_json("${out}" STRING "corrupt" error kind)
  expect_json("${out}" STRING "\"s.secrets\" fails authentication: it was changed or damaged"
    error message)
  write_hex(s.secrets "534f4d455448494e47")
  tool(verify s.secrets --key-file k.key)
  expect_failure("${key_file_line}" "\"s\\.secrets\" is not a secrets file")
  tool(list missing.secrets --key-file k.key)
  expect_failure("${key_file_line}" "cannot open secrets file \"missing\\.secrets\": [^\n]*")

elseif(CASE STREQUAL "json")
  make_keyed_file()
  tool(list s.secrets --key-file k.key --json)
  expect_equal("exit status" "${exit}" "0")
  # Every document says its format, as service-store's do.
  expect_json("${out}" NUMBER 1 format)
  expect_json("${out}" STRING "s.secrets" file)
  expect_json("${out}" ARRAY "" references)
  string(JSON count LENGTH "${out}" references)
  expect_equal("reference count" "${count}" "2")
  expect_json("${out}" STRING "encfile:github/oauth" references 0)
  expect_json("${out}" STRING "encfile:shopify/token" references 1)
  tool(verify --json s.secrets --key-file k.key)
  expect_equal("exit status" "${exit}" "0")
  expect_json("${out}" STRING "s.secrets" file)
  expect_json("${out}" BOOLEAN ON ok)
  expect_json("${out}" NUMBER 2 entries)
  expect_json("${out}" NUMBER 3 generation)
  expect_json("${out}" NUMBER 1 format_version)
  expect_json("${out}" NUMBER 1 key_slots)
  # The program's own refusals carry a kind too, and the error the same fields as every tool's.
  # No key file, no passphrase variable, no terminal to ask on.
  tool(list --json s.secrets)
  expect_equal("exit status" "${exit}" "1")
  expect_json("${out}" NUMBER 1 format)
  expect_json("${out}" STRING "no_key" error kind)
  expect_match("message" "${err}" "^error: no key for s\\.secrets: ")
  expect_json("${out}" NULL "" error note)
  expect_json("${out}" NULL "" error sqlite_code)

elseif(CASE STREQUAL "usage_errors")
  set(program_usage "Usage: service-secrets COMMAND [OPTIONS] ARGS...
Commands: init, set, get, list, remove, rekey, add-key, remove-key, verify, doctor, copy
Run 'service-secrets --help' for more.
")
  set(get_usage "Usage: service-secrets get [--key-file PATH] [--passphrase-file PATH] [--passphrase-fd N] [--store system|file] FILE REF
Run 'service-secrets get --help' for more.
")
  set(init_usage "Usage: service-secrets init [--key-file PATH] [--passphrase-file PATH] [--passphrase-fd N] [--cost LEVEL] FILE
Run 'service-secrets init --help' for more.
")
  set(list_usage "Usage: service-secrets list [--key-file PATH] [--passphrase-file PATH] [--passphrase-fd N] [--json] [--store system|file] FILE
Run 'service-secrets list --help' for more.
")
  function(expect_usage_error message usage)
    tool(${ARGN})
    expect_run(2 "" "error: ${message}\n${usage}")
  endfunction()
  expect_usage_error("no command given" "${program_usage}")
  expect_usage_error("unknown command 'show'" "${program_usage}" show s.secrets)
  expect_usage_error("unknown option '--bogus'" "${program_usage}" --bogus)
  expect_usage_error("unexpected argument 'get'" "${program_usage}" --version get)
  expect_usage_error("missing REF" "${get_usage}" get s.secrets)
  expect_usage_error("missing FILE" "${get_usage}" get)
  expect_usage_error("unexpected argument 'extra'" "${get_usage}" get s.secrets r extra)
  expect_usage_error("get has no option '--json'" "${get_usage}" get --json s.secrets r)
  expect_usage_error("get has no option '--value'" "${get_usage}" get --value=x s.secrets r)
  expect_usage_error("--key-file needs a PATH" "${get_usage}" get s.secrets r --key-file)
  expect_usage_error("--key-file needs a PATH" "${get_usage}" get s.secrets r --key-file=)
  expect_usage_error("--key-file given twice" "${get_usage}"
    get --key-file a --key-file b s.secrets r)
  expect_usage_error("--json takes no value" "${list_usage}" list --json=yes s.secrets)
  expect_usage_error("unknown cost 'huge' (moderate, interactive, sensitive or min)"
    "${init_usage}" init --cost huge s.secrets)
  file(GLOB names RELATIVE "${WORK}" "${WORK}/*")
  expect_equal("files" "${names}" "")

elseif(CASE STREQUAL "help_and_version")
  foreach(flag --help -h)
    tool(${flag})
    expect_equal("exit status" "${exit}" "0")
    expect_equal("stderr" "${err}" "")
    expect_match("stdout" "${out}" "^Usage: service-secrets COMMAND \\[OPTIONS\\] ARGS\\.\\.\\.\n")
    foreach(command "init FILE" "set FILE REF" "get FILE REF" "list FILE" "remove FILE REF"
        "rekey FILE" "verify FILE")
      expect_match("stdout" "${out}" "\n  ${command}  +[A-Za-z]")
    endforeach()
    expect_match("stdout" "${out}" "SERVICE_SECRETS_PASSPHRASE")
  endforeach()
  tool(set --help)
  expect_equal("exit status" "${exit}" "0")
  expect_match("stdout" "${out}"
    "^Usage: service-secrets set \\[--key-file PATH\\] \\[--passphrase-file PATH\\]\n?.*FILE REF\n\n.*standard input.*\n  --key-file PATH  ")
  tool(rekey -h)
  expect_match("stdout" "${out}" "\n  --new-key-file PATH  ")
  tool(--version)
  expect_run(0 "service-secrets ${VERSION} (secrets file format version 1)\n" "")

elseif(CASE STREQUAL "non_ascii_paths")
  set(folder "secrets ü 日本")
  file(MAKE_DIRECTORY "${WORK}/${folder}")
  set(store "${folder}/geheim é.secrets")
  set(key "${folder}/clé.key")
  tool(init "${store}" --key-file "${key}")
  expect_run(0 "created key file ${key}\ncreated ${store}\n" "key: the key file ${key}\n")
  write_hex(value.bin "${value_hex}")
  tool_with_input(value.bin set "${store}" "encfile:ключ" --key-file "${key}")
  expect_run(0 "stored encfile:ключ\n" "key: the key file ${key}\n")
  tool(get "${store}" "encfile:ключ" --key-file "${key}")
  expect_equal("exit status" "${exit}" "0")
  expect_equal("value bytes" "${out_hex}" "${value_hex}")
  tool(list "${store}" --key-file "${key}" --json)
  expect_json("${out}" STRING "${store}" file)
  expect_json("${out}" STRING "encfile:ключ" references 0)
  file(GLOB names RELATIVE "${WORK}/${folder}" "${WORK}/${folder}/*")
  list(SORT names)
  expect_equal("files in the folder" "${names}" "clé.key;geheim é.secrets;geheim é.secrets.lock")

elseif(CASE STREQUAL "edges")
  make_keyed_file()
  # An empty standard input (an unset variable piped in) never blanks a value by mistake.
  tool(set s.secrets encfile:shopify/token --key-file k.key)
  expect_failure("${key_file_line}"
    "the value for encfile:shopify/token is empty \\(an unset variable piped in\\?\\): give --allow-empty to keep an empty value")
  tool(get s.secrets encfile:shopify/token --key-file k.key)
  expect_run(0 "shpat_value" "${key_file_line}")
  tool(set s.secrets encfile:empty --key-file k.key --allow-empty)
  expect_run(0 "stored encfile:empty\n" "${key_file_line}")
  tool(get s.secrets encfile:empty --key-file k.key)
  expect_run(0 "" "${key_file_line}")

  # A reference that a listing could not show as typed is refused before anything is written.
  # Windows hands a program its command line as UTF-16, so a byte that is not UTF-8 arrives there
  # already replaced: that case runs where arguments stay bytes.
  string(ASCII 1 control)
  string(ASCII 255 not_utf8)
  file(WRITE "${WORK}/one.txt" "x")
  set(bad_references "encfile:a${control}b")
  if(EMULATOR STREQUAL "")
    list(APPEND bad_references "encfile:a${not_utf8}b")
  endif()
  foreach(bad IN LISTS bad_references)
    file(SHA256 "${WORK}/s.secrets" before)
    tool_with_input(one.txt set s.secrets "${bad}" --key-file k.key)
    expect_failure("${key_file_line}" "a secret reference (must be UTF-8 text|cannot hold a control character)")
    file(SHA256 "${WORK}/s.secrets" after)
    expect_equal("the secrets file" "${after}" "${before}")
  endforeach()

  # A recovery key beside the first; verify says which slot the key given opens.
  tool(add-key s.secrets --key-file k.key --new-key-file r.key)
  expect_run(0 "created key file r.key\nadded a key slot to s.secrets: the new key opens it beside the others (the data key stays)\n"
    "${key_file_line}new key: the key file r.key\n")
  tool(verify s.secrets --key-file r.key)
  expect_run(0 "ok: 3 entries, generation 5 (format version 1, 2 key slots)\nslot 1: key file\nslot 2: key file, opened by this key\n"
    "key: the key file r.key\n")
  tool(verify s.secrets --key-file r.key --json)
  expect_json("${out}" NUMBER 2 slots 1 slot)
  expect_json("${out}" STRING "key file" slots 1 kind)
  expect_json("${out}" BOOLEAN ON slots 1 opened_by_this_key)
  expect_json("${out}" BOOLEAN OFF slots 0 opened_by_this_key)
  tool(remove-key s.secrets --key-file r.key --slot 1)
  expect_run(0 "removed key slot 1 of s.secrets (the data key stays: rekey revokes a key whose holder kept a copy)\n"
    "key: the key file r.key\n")
  tool(list s.secrets --key-file k.key)
  expect_failure("${key_file_line}" "locked: the key file opens no key slot of \"s\\.secrets\"")
  tool(remove-key s.secrets --key-file r.key --slot 1)
  expect_failure("key: the key file r.key\n"
    "refusing to remove the last key slot of \"s\\.secrets\": nothing would open it")
  tool(remove-key s.secrets --key-file r.key)
  expect_equal("exit status" "${exit}" "2")

  # A passphrase from a file or a descriptor, the default cost, and min only with a warning.
  file(WRITE "${WORK}/pass.txt" "${planted_passphrase}\n")
  file(CHMOD "${WORK}/pass.txt" PERMISSIONS OWNER_READ OWNER_WRITE)
  tool(init p.secrets --passphrase-file pass.txt)
  expect_run(0 "created p.secrets\n" "key: the passphrase in the file pass.txt\n")
  tool(verify p.secrets --passphrase-file pass.txt)
  expect_run(0 "ok: 0 entries, generation 1 (format version 1, 1 key slot)\nslot 1: passphrase (Argon2id, 3 passes over 256 MiB), opened by this key\n"
    "key: the passphrase in the file pass.txt\n")
  tool_with_input(pass.txt list p.secrets --passphrase-fd 0)
  expect_run(0 "" "key: the passphrase from descriptor 0\n")
  file(WRITE "${WORK}/wrong.txt" "not it")
  tool_with_input(wrong.txt list p.secrets --passphrase-fd 0)
  expect_failure("key: the passphrase from descriptor 0\n"
    "locked: the passphrase opens no key slot of \"p\\.secrets\"")
  tool(list p.secrets --passphrase-file pass.txt --key-file k.key)
  expect_equal("exit status" "${exit}" "2")
  tool(init m.secrets --passphrase-file pass.txt --cost min)
  expect_run(0 "created m.secrets\n" "key: the passphrase in the file pass.txt\n${min_warning}")
  file(WRITE "${WORK}/new.txt" "second passphrase")
  file(CHMOD "${WORK}/new.txt" PERMISSIONS OWNER_READ OWNER_WRITE)
  tool(rekey m.secrets --passphrase-file pass.txt --new-passphrase-file new.txt --cost min)
  expect_run(0 "re-keyed m.secrets: a new data key seals it, and only the new key opens it\n"
    "key: the passphrase in the file pass.txt\n${min_warning}new key: the passphrase in the file new.txt\n")
  tool(list m.secrets --passphrase-file new.txt)
  expect_run(0 "" "key: the passphrase in the file new.txt\n")

  if(EMULATOR STREQUAL "")
    # A passphrase file that others may read is no secret; neither is a link to one.
    file(CHMOD "${WORK}/pass.txt" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
    tool(list p.secrets --passphrase-file pass.txt)
    expect_failure("" "refusing passphrase file \"pass\\.txt\": permissions 0640 let group or others read it; only its owner may \\(chmod 600\\)")
    # Output that cannot be written is a failure, never a silent success.
    foreach(command "get;s.secrets;encfile:github/oauth;--key-file;r.key"
        "list;s.secrets;--key-file;r.key" "--help" "set;--help" "--version")
      execute_process(COMMAND "${TOOL}" ${command}
        WORKING_DIRECTORY "${WORK}" INPUT_FILE /dev/null OUTPUT_FILE /dev/full
        ERROR_VARIABLE full_err RESULT_VARIABLE full_exit)
      expect_equal("exit status of ${command} > /dev/full" "${full_exit}" "1")
      expect_match("stderr of ${command} > /dev/full" "${full_err}"
        "error: cannot write to standard output\n$")
    endforeach()
  endif()

else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
