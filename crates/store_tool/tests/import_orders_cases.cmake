# One case of service-store import-orders, run on the built program with order files and a file
# store in a scratch folder of the case's own:
#   cmake -DCASE=name -DTOOL=exe -DFIXTURE=orders_fixture [-DEMULATOR=wine] -DWORK=folder
#         -P import_orders_cases.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../tool_support/tests/tool_cases.cmake")

# No output may hold a carriage return: the progress bar is for terminals only.
macro(store_tool)
  run_tool_with_input("" ${ARGN})
endmacro()

include("${CMAKE_CURRENT_LIST_DIR}/orders_fixture.cmake")

function(expect_card_count expected)
  fixture(count store.db)
  expect_equal("card count" "${fixture_out}" "${expected}\n")
endfunction()

function(summary read added updated unchanged refused)
  set(orders orders)
  if(read EQUAL 1)
    set(orders order)
  endif()
  set(line "read ${read} ${orders}: ${added} added, ${updated} updated, ${unchanged} unchanged, ")
  set(summary "${line}${refused} refused\n" PARENT_SCOPE)
endfunction()

# The 21st order of a generated file (index 20): no shipment status at first, "delivered" and a
# new email in the changed file.
set(watched "gid://shopify/Order/9007199254741033")

store_tool(migrate --create store.db)
expect_equal("exit status of migrate" "${exit}" "0")

if(CASE STREQUAL "rest" OR CASE STREQUAL "bulk")
  fixture(generate ${CASE} 10000 base orders.txt)
  store_tool(import-orders store.db orders.txt)
  summary(10000 10000 0 0 0)
  expect_run(0 "${summary}" "")
  expect_card_count(10000)
  fixture(show store.db "${watched}")
  expect_match("the new card" "${fixture_out}"
    "^CardRow { card_id: \"${watched}\", recipient_id: None, recipient_name: None, shopify_order_id: Some\\(\"${watched}\"\\), shopify_order_name: Some\\(\"#1020\"\\), shopify_customer_id: Some\\(\"gid://shopify/Customer/5020\"\\), email: Some\\(\"buyer20@example.com\"\\), shipment_status: Some\\(\"Packing\"\\), .* product_names: \\[\"Headset\", \"Engraving\"\\], .* notes: \\[\\]")

  # The same file again changes nothing.
  store_tool(import-orders store.db orders.txt)
  summary(10000 0 0 10000 0)
  expect_run(0 "${summary}" "")

  # A note added in between stays when the order's fields change.
  fixture(add-note store.db "${watched}" 2026-03-03 "Call before delivery")
  fixture(generate ${CASE} 10000 changed changed.txt)
  store_tool(import-orders store.db changed.txt)
  summary(10000 0 1000 9000 0)
  expect_run(0 "${summary}" "")
  expect_card_count(10000)
  fixture(show store.db "${watched}")
  expect_match("the updated card" "${fixture_out}"
    "email: Some\\(\"buyer20@changed.example\"\\), shipment_status: Some\\(\"Delivered\"\\), .* notes: \\[NoteRow { note_date: \"2026-03-03\", content: \"Call before delivery\"")

  store_tool(import-orders --json store.db changed.txt)
  expect_equal("exit status" "${exit}" "0")
  expect_equal("stderr" "${err}" "")
  expect_json("${out}" NUMBER 1 format)
  if(CASE STREQUAL "rest")
    expect_json("${out}" STRING rest input)
  else()
    expect_json("${out}" STRING bulk_json_lines input)
  endif()
  expect_json("${out}" NUMBER 10000 read)
  expect_json("${out}" NUMBER 0 added)
  expect_json("${out}" NUMBER 10000 unchanged)
  expect_json("${out}" NUMBER 0 refused)
  expect_json("${out}" BOOLEAN ON complete)
  string(JSON refusal_count LENGTH "${out}" refusals)
  expect_equal("refusal count" "${refusal_count}" "0")

elseif(CASE STREQUAL "bad_line_rest")
  # The order at index 5 is refused by its index; the other nine are imported.
  fixture(generate rest 10 bad orders.txt)
  store_tool(import-orders store.db orders.txt)
  summary(10 9 0 0 1)
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stdout" "${out}" "${summary}")
  expect_match("stderr" "${err}"
    "^refused: order 5, byte [0-9]+: customer\\.id: expected an integer id, found a string\n$")
  expect_card_count(9)

elseif(CASE STREQUAL "bad_line_bulk")
  # Line 21, the order at index 5, is cut short: the order being read (index 4, lines 17 to 20)
  # may have lost a line to it and is refused with it; the cut order's child lines find no order.
  fixture(generate bulk 10 bad orders.txt)
  store_tool(import-orders --json store.db orders.txt)
  expect_equal("exit status" "${exit}" "1")
  expect_json("${out}" NUMBER 9 read)
  expect_json("${out}" NUMBER 8 added)
  expect_json("${out}" NUMBER 1 refused)
  expect_json("${out}" BOOLEAN ON complete)
  expect_json("${out}" NUMBER 21 refusals 0 line)
  string(JSON index_type TYPE "${out}" refusals 0 index)
  expect_equal("type of the refusal's index" "${index_type}" "NULL")
  expect_match("stderr" "${err}"
    "^refused: line 21, byte [0-9]+: the document ends where a value must be; order gid://shopify/Order/9007199254741001 from line 17 is refused with it")
  expect_card_count(8)
  # An order id holding a line end: its refusal quotes it escaped, on one line of its own.
  file(WRITE "${WORK}/line_end.txt"
    "{\"id\":\"gid://shopify/Order/x\\ny\"}\n{\"id\":\"gid://shopify/Order/7\"}\n")
  store_tool(import-orders store.db line_end.txt)
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stderr" "${err}"
    "refused: line 1, byte 6: id: expected an Order global id with a 64-bit number, found \"gid://shopify/Order/x\\ny\"\n")

elseif(CASE STREQUAL "strict")
  # 3000 orders, line 6001 cut short: --strict stops there, after the first batch of 1000 was
  # written and with the next 499 orders read but not written.
  fixture(generate bulk 3000 bad orders.txt)
  store_tool(import-orders --strict store.db orders.txt)
  summary(1500 1000 0 0 1)
  string(REPLACE "\n" "; stopped at the first refused order (--strict), 499 read but not written\n"
    expected "${summary}")
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stdout" "${out}" "${expected}")
  expect_match("stderr" "${err}" "^refused: line 6001, ")
  expect_card_count(1000)
  # Without it the rest goes in.
  store_tool(import-orders store.db orders.txt)
  summary(2999 1998 0 1000 1)
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stdout" "${out}" "${summary}")
  expect_card_count(2998)

elseif(CASE STREQUAL "unreadable")
  file(WRITE "${WORK}/orders.txt" "{\"orders\": []}\n")
  store_tool(import-orders missing.db orders.txt)
  expect_equal("exit status" "${exit}" "3")
  expect_equal("stdout" "${out}" "")
  expect_match("stderr" "${err}" "^error: .*missing\\.db")
  # The system's own reason, on both streams, for a missing input and for a folder.
  store_tool(import-orders --json store.db missing.txt)
  expect_equal("exit status" "${exit}" "3")
  expect_match("stderr" "${err}" "^error: (cannot open missing\\.txt: [^\n]+)\n$")
  if(NOT EMULATOR)
    expect_equal("reason" "${match_1}" "cannot open missing.txt: No such file or directory")
  endif()
  expect_json("${out}" NUMBER 1 format)
  expect_json("${out}" STRING "${match_1}" error message)
  expect_json("${out}" STRING "InputUnreadable" error kind)
  file(MAKE_DIRECTORY "${WORK}/a folder")
  store_tool(import-orders store.db "a folder")
  expect_equal("exit status" "${exit}" "3")
  expect_match("stderr" "${err}" "^error: cannot open a folder: [^\n]+\n$")
  store_tool(import-orders store.db)
  expect_equal("exit status" "${exit}" "2")
  expect_match("stderr" "${err}" "^error: missing ORDERS\n")
  store_tool(import-orders store.db orders.txt)
  summary(0 0 0 0 0)
  expect_run(0 "${summary}" "")
  file(WRITE "${WORK}/empty.txt" "")
  store_tool(import-orders store.db empty.txt)
  summary(1 0 0 0 1)
  expect_equal("exit status" "${exit}" "1")
  expect_equal("stdout" "${out}" "${summary}")
  expect_equal("stderr" "${err}" "refused: byte 0: no JSON value\n")

elseif(CASE STREQUAL "standard_input")
  # "-" reads the orders from standard input; the store stays a file.
  fixture(generate bulk 1500 base orders.txt)
  run_tool_with_input(orders.txt import-orders store.db -)
  summary(1500 1500 0 0 0)
  expect_run(0 "${summary}" "")
  expect_card_count(1500)
  run_tool_with_input(orders.txt import-orders --json store.db -)
  expect_equal("exit status" "${exit}" "0")
  expect_json("${out}" STRING "-" orders_file)
  expect_json("${out}" NUMBER 1500 unchanged)
  # A name that is "-" for another reason is written as a path.
  file(COPY_FILE "${WORK}/orders.txt" "${WORK}/-")
  store_tool(import-orders store.db ./-)
  expect_equal("exit status" "${exit}" "0")
  store_tool(import-orders - orders.txt)
  expect_equal("exit status" "${exit}" "2")
  expect_match("stderr" "${err}" "^error: FILE cannot be standard input \\('-'\\)")

elseif(CASE STREQUAL "busy_timeout")
  # The wait is the user's to choose; a text that is no number of seconds is a usage error.
  file(WRITE "${WORK}/orders.txt" "{\"orders\": []}\n")
  store_tool(import-orders --busy-timeout 0 store.db orders.txt)
  expect_equal("exit status" "${exit}" "0")
  # Another process in the middle of a write: said so, with the way to wait longer.
  fixture(generate rest 10 base ten.txt)
  fixture(while-locked store.db
    "\"${TOOL}\" import-orders --busy-timeout 0 --json store.db ten.txt > locked.out 2> locked.err")
  expect_equal("exit status while locked" "${fixture_out}" "exit 3\n")
  file(READ "${WORK}/locked.err" err)
  file(READ "${WORK}/locked.out" out)
  set(ran "import-orders while another process writes")
  expect_match("stderr" "${err}" "^error: a batch of 10 orders could not be written, none of it was: [^\n]*database is locked[^\n]*\nnote: another process holds a write transaction on store\\.db \\(waited 0 s\\); let it finish, or give --busy-timeout SECONDS to wait longer\n$")
  expect_json("${out}" STRING "SQLITE_BUSY" error kind)
  expect_json("${out}" NUMBER 5 error sqlite_code)
  expect_json("${out}" NUMBER 10 not_written)
  expect_card_count(0)
  foreach(bad -1 1.5 soon 86401)
    store_tool(import-orders --busy-timeout=${bad} store.db orders.txt)
    expect_equal("exit status of --busy-timeout=${bad}" "${exit}" "2")
    expect_match("stderr" "${err}" "^error: --busy-timeout needs a whole number of seconds")
  endforeach()

else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
