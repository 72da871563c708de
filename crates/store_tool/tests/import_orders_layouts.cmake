# service-store import-orders on bulk files whose lines are not grouped under their orders, run on
# the built program with a file store in a scratch folder of the case's own:
#   cmake -DCASE=layouts|killed -DTOOL=exe -DFIXTURE=orders_fixture [-DEMULATOR=wine] -DWORK=folder
#         -P import_orders_layouts.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../tool_support/tests/tool_cases.cmake")

include("${CMAKE_CURRENT_LIST_DIR}/orders_fixture.cmake")

function(expect_no_spill)
  file(GLOB left "${WORK}/service-order-spill-*")
  if(left)
    message(FATAL_ERROR "${ran}: a temporary file was left behind: ${left}")
  endif()
endfunction()

if(CASE STREQUAL "layouts")
  # The same 2000 orders in four line orders make the same cards.
  fixture(generate bulk 2000 base grouped.txt)
  set(expected "")
  foreach(kind grouped orders-first children-first shuffled)
    fixture(layout grouped.txt ${kind} ${kind}.jsonl)
    run_tool_with_input("" migrate --create ${kind}.db)
    expect_equal("exit status of migrate" "${exit}" "0")
    run_tool_with_input("" import-orders ${kind}.db ${kind}.jsonl)
    expect_run(0 "read 2000 orders: 2000 added, 0 updated, 0 unchanged, 0 refused\n" "")
    expect_no_spill()
    fixture(cards ${kind}.db)
    if(kind STREQUAL "grouped")
      set(expected "${fixture_out}")
      # Each card has its products, in the order's own order, and a status from its fulfillment.
      expect_match("a grouped card" "${fixture_out}"
        "gid://shopify/Order/9007199254741033 #1020 buyer20@example.com Packing \\[Headset\\] \\[Engraving\\]\n")
    else()
      expect_equal("the cards of the ${kind} file" "${fixture_out}" "${expected}")
    endif()
  endforeach()

elseif(CASE STREQUAL "killed")
  # Killed part way through a shuffled file: no temporary file stays behind once the next import
  # of the same folder has run, and the store holds whole batches of 1000 only.
  fixture(generate bulk 20000 base grouped.txt)
  fixture(layout grouped.txt shuffled shuffled.jsonl)
  run_tool_with_input("" migrate --create store.db)
  expect_equal("exit status of migrate" "${exit}" "0")
  execute_process(COMMAND ${EMULATOR} "${TOOL}" import-orders store.db shuffled.jsonl
    WORKING_DIRECTORY "${WORK}" TIMEOUT 2
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  fixture(count store.db)
  string(STRIP "${fixture_out}" count)
  math(EXPR partial "${count} % 1000")
  if(NOT partial EQUAL 0)
    message(FATAL_ERROR "the killed import (${code}) left ${count} cards, not whole batches")
  endif()
  run_tool_with_input("" import-orders store.db shuffled.jsonl)
  expect_equal("exit status" "${exit}" "0")
  expect_no_spill()
  fixture(count store.db)
  expect_equal("card count" "${fixture_out}" "20000\n")

else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
