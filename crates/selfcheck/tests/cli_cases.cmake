# One command-line case of the check runner, run on a built executable:
#   cmake -DCASE=name -DSELFCHECK=exe -DDEMO=exe [-DEMULATOR=wine] -DEXPECTED_CASES=file -P this
# The demo executable holds six cases: two pass, three fail a check and one throws.
cmake_minimum_required(VERSION 3.25)

string(ASCII 27 esc)
get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)

# Runs EXE with the remaining arguments; sets exit, out and err in the caller.
function(run exe)
  execute_process(COMMAND ${EMULATOR} ${exe} ${ARGN}
    RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  # The elapsed time is the one part of a report that changes from run to run.
  string(REGEX REPLACE "finished in [0-9]+\\.[0-9][0-9]s" "finished in <TIME>s" stdout "${stdout}")
  set(exit "${code}" PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what} differs.\n--- expected ---\n${expected}\n--- actual ---\n${actual}\n---")
  endif()
endfunction()

function(expect_contains what text fragment)
  string(FIND "${text}" "${fragment}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what} lacks:\n${fragment}\n--- ${what} ---\n${text}\n---")
  endif()
endfunction()

function(expect_lacks what text fragment)
  string(FIND "${text}" "${fragment}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what} should not contain:\n${fragment}\n--- ${what} ---\n${text}\n---")
  endif()
endfunction()

# A refused command line: status 101, "error: MESSAGE" on standard error, nothing on standard out.
function(expect_refused message)
  run("${SELFCHECK}" ${ARGN})
  expect_equal("exit status" "${exit}" "101")
  expect_equal("stdout" "${out}" "")
  expect_equal("stderr" "${err}" "error: ${message}\n")
endfunction()

file(STRINGS "${EXPECTED_CASES}" expected_names)
list(LENGTH expected_names case_count)
set(delivered sync::shopify_projection::tests::derive_delivered_returns_delivered)

if(CASE STREQUAL "list_matches_expected_names")
  set(listing "")
  foreach(name IN LISTS expected_names)
    string(APPEND listing "${name}: test\n")
  endforeach()
  run("${SELFCHECK}" --list)
  expect_equal("exit status" "${exit}" "0")
  expect_equal("stdout" "${out}" "${listing}\n${case_count} tests, 0 benchmarks\n")

elseif(CASE STREQUAL "list_filtered")
  run("${SELFCHECK}" --list derive_delivered)
  expect_equal("stdout" "${out}" "${delivered}: test\n\n1 test, 0 benchmarks\n")

elseif(CASE STREQUAL "list_empty")
  run("${SELFCHECK}" --list no-case-has-this-name)
  expect_equal("stdout" "${out}" "0 tests, 0 benchmarks\n")

elseif(CASE STREQUAL "help")
  foreach(flag -h --help)
    run("${SELFCHECK}" ${flag})
    expect_equal("exit status" "${exit}" "0")
    expect_contains("stdout" "${out}" "Usage: service-selfcheck [OPTIONS] [FILTERS...]")
  endforeach()

elseif(CASE STREQUAL "filter_counts_filtered_out")
  run("${SELFCHECK}" in_transit)
  math(EXPR filtered "${case_count} - 2")
  expect_equal("exit status" "${exit}" "0")
  expect_contains("stdout" "${out}" "\nrunning 2 tests\n")
  expect_contains("stdout" "${out}"
    "test sync::shopify_projection::tests::derive_in_transit_returns_in_transit ... ok\n")
  expect_contains("stdout" "${out}"
    "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; ${filtered} filtered out; finished in <TIME>s\n\n")

elseif(CASE STREQUAL "exact_and_skip")
  # --exact: whole names only, for filters and skips alike.
  run("${SELFCHECK}" --exact ${delivered} derive_delivered)
  expect_contains("stdout" "${out}" "\nrunning 1 test\ntest ${delivered} ... ok\n")
  run("${SELFCHECK}" --list --exact --skip derive_delivered)
  expect_contains("stdout" "${out}" "${delivered}: test\n")
  run("${SELFCHECK}" --list --exact --skip ${delivered})
  expect_lacks("stdout" "${out}" "${delivered}")
  # Substring skips apply after the filters, and may be repeated.
  run("${SELFCHECK}" --list derive --skip delivered --skip=product_ids)
  expect_equal("stdout" "${out}" "\
sync::shopify_projection::tests::derive_fulfillments_no_shipment_status_returns_packing: test
sync::shopify_projection::tests::derive_in_transit_returns_in_transit: test
sync::shopify_projection::tests::derive_label_printed_returns_packing: test
sync::shopify_projection::tests::derive_most_advanced_status_wins_across_fulfillments: test
sync::shopify_projection::tests::derive_no_fulfillments_returns_preparing: test
sync::shopify_projection::tests::derive_out_for_delivery_returns_in_transit: test

6 tests, 0 benchmarks
")

elseif(CASE STREQUAL "double_dash_ends_options")
  run("${SELFCHECK}" -- --list)
  expect_equal("exit status" "${exit}" "0")
  expect_contains("stdout" "${out}"
    "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; ${case_count} filtered out;")

elseif(CASE STREQUAL "option_with_equals")
  run("${SELFCHECK}" --test-threads=1 --color=never --skip=derive sync::)
  expect_equal("exit status" "${exit}" "0")
  expect_contains("stdout" "${out}"
    "\nrunning 1 test\ntest sync::shopify_projection::tests::normalize_tracking_state_maps_label_created_to_packing ... ok\n")

elseif(CASE STREQUAL "bad_option")
  expect_refused("Unrecognized option: 'frobnicate'" --frobnicate)
elseif(CASE STREQUAL "bad_short_option")
  expect_refused("Unrecognized option: 'x'" -x)
elseif(CASE STREQUAL "missing_argument")
  expect_refused("Argument to option 'test-threads' missing" --test-threads)
elseif(CASE STREQUAL "repeated_option")
  expect_refused("Option 'list' given more than once" --list --list)
  expect_refused("Option 'test-threads' given more than once" --test-threads 2 --test-threads=3)
elseif(CASE STREQUAL "zero_threads")
  expect_refused("argument for --test-threads must not be 0" --test-threads 0)
elseif(CASE STREQUAL "bad_threads")
  expect_refused("argument for --test-threads must be a number > 0" --test-threads two)
  expect_refused("argument for --test-threads must be a number > 0" --test-threads=-1)
elseif(CASE STREQUAL "bad_color")
  expect_refused("argument for --color must be auto, always, or never (was sometimes)"
    --color sometimes)
elseif(CASE STREQUAL "bad_thread_environment")
  set(ENV{SELFCHECK_TEST_THREADS} "0")
  expect_refused("value of SELFCHECK_TEST_THREADS must not be 0")
  set(ENV{SELFCHECK_TEST_THREADS} "many")
  expect_refused("value of SELFCHECK_TEST_THREADS must be a number > 0")
  # The command line wins over the environment.
  run("${SELFCHECK}" --test-threads 1 derive_delivered)
  expect_equal("exit status" "${exit}" "0")

elseif(CASE STREQUAL "demo_report")
  run("${DEMO}" --test-threads 4)
  expect_equal("exit status" "${exit}" "101")
  expect_contains("stdout" "${out}" "\nrunning 6 tests\n")
  foreach(line "test demo::tests::passes ... ok" "test demo::tests::throws ... FAILED"
               "test demo::tests::fails_condition ... FAILED")
    expect_contains("stdout" "${out}" "${line}\n")
  endforeach()
  # The warning line the library wrote is captured into the failing case's block.
  expect_contains("stdout" "${out}" "\
---- demo::tests::fails_equality_after_a_warning stdout ----
[shipment_projection] Unrecognized shipment_status: teleported

case 'demo::tests::fails_equality_after_a_warning' failed at crates/selfcheck/tests/demo_checks.cpp:")
  expect_contains("stdout" "${out}" "\
assertion `left == right` failed: my message
  left: 4
 right: 5

")
  expect_contains("stdout" "${out}" "the case threw an exception: boom\n")
  expect_contains("stdout" "${out}" "\
failures:
    demo::tests::fails_condition
    demo::tests::fails_equality_after_a_warning
    demo::tests::fails_required_step
    demo::tests::throws

test result: FAILED. 2 passed; 4 failed; 0 ignored; 0 measured; 0 filtered out; finished in <TIME>s

")
  expect_equal("stderr" "${err}" "")

elseif(CASE STREQUAL "demo_single_thread")
  run("${DEMO}" --test-threads 1)
  expect_equal("exit status" "${exit}" "101")
  file(READ "${here}/demo_single_thread.expected" expected)
  expect_equal("stdout" "${out}" "${expected}")

elseif(CASE STREQUAL "demo_quiet")
  run("${DEMO}" -q --test-threads 1)
  expect_equal("exit status" "${exit}" "101")
  expect_contains("stdout" "${out}" "\
running 6 tests
demo::tests::fails_condition --- FAILED
demo::tests::fails_equality_after_a_warning --- FAILED
demo::tests::fails_required_step --- FAILED
..
demo::tests::throws --- FAILED

failures:
")
  run("${DEMO}" --quiet passes)
  expect_equal("exit status" "${exit}" "0")
  expect_contains("stdout" "${out}" "running 2 tests\n..\n\ntest result: ok. 2 passed;")

elseif(CASE STREQUAL "demo_show_output")
  run("${DEMO}" --show-output --test-threads 1 passes)
  expect_equal("exit status" "${exit}" "0")
  expect_contains("stdout" "${out}" "\
test demo::tests::passes_with_output ... ok

successes:

---- demo::tests::passes_with_output stdout ----
output of a passing case


successes:
    demo::tests::passes
    demo::tests::passes_with_output

test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;")

elseif(CASE STREQUAL "demo_nocapture")
  run("${DEMO}" --nocapture --test-threads 1 fails_equality)
  expect_equal("exit status" "${exit}" "101")
  expect_contains("stderr" "${err}" "[shipment_projection] Unrecognized shipment_status: teleported\n")
  expect_contains("stderr" "${err}" "case 'demo::tests::fails_equality_after_a_warning' failed at ")
  expect_lacks("stdout" "${out}" "----")
  expect_contains("stdout" "${out}" "\
test demo::tests::fails_equality_after_a_warning ... FAILED

failures:
    demo::tests::fails_equality_after_a_warning

test result: FAILED. 0 passed; 1 failed;")

elseif(CASE STREQUAL "demo_color")
  run("${DEMO}" --color always --test-threads 1 passes throws)
  expect_contains("stdout" "${out}" "test demo::tests::passes ... ${esc}[32mok${esc}[0m\n")
  expect_contains("stdout" "${out}" "test demo::tests::throws ... ${esc}[31mFAILED${esc}[0m\n")
  # auto: the output here is a pipe, so no colour.
  run("${DEMO}" --color auto passes)
  expect_lacks("stdout" "${out}" "${esc}")

else()
  message(FATAL_ERROR "unknown case '${CASE}'")
endif()
