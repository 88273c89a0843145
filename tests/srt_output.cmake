# Tests of the srt_output unit: the packer and the watchdog as pure steps,
# connect_srt against a real listener, and the real binary end to end.
korvanta_add_test(srt_output_test srt_output_test.cpp TIMEOUT 120)
korvanta_add_test(srt_process_test srt_process_test.cpp TIMEOUT 120)
korvanta_use_listener(srt_output_test srt_process_test)

# The failure paths of connect_srt under valgrind: every attempt gives its
# address list back (a leak here grows with every retry of a long outage).
if(KORVANTA_VALGRIND)
  add_test(NAME srt_output_connect_no_leaks
    COMMAND ${KORVANTA_VALGRIND} --leak-check=full --errors-for-leak-kinds=definite
            --error-exitcode=9 -q $<TARGET_FILE:srt_output_test>
            --gtest_filter=ConnectSrt.Rejection*:ConnectSrt.Unknown*:ConnectSrt.StreamId*:ConnectSrt.Connects*:ConnectSrt.PeerThatEchoes*)
  set_tests_properties(srt_output_connect_no_leaks PROPERTIES TIMEOUT 120 ENVIRONMENT "${KORVANTA_TEST_ENV}"
                       FIXTURES_REQUIRED gst_registry)
endif()

# The passphrase file reader (-k) on its own.
korvanta_add_test(srt_passphrase_test srt_passphrase_test.cpp)

# SRT encryption (-k): the real binary against the test listener with a passphrase.
korvanta_add_test(srt_encryption_test srt_encryption_test.cpp TIMEOUT 120)
korvanta_use_listener(srt_encryption_test)

# SRT encryption against srt-live-transmit, ffmpeg and srtsrc as encrypted listeners.
korvanta_add_test(srt_encryption_interop_test srt_encryption_interop_test.cpp users_support.cpp TIMEOUT 120 BUSY_CORE)

# The orderly end: final payload, delivery wait and its window, with the sender's own record.
korvanta_add_test(orderly_end_test orderly_end_test.cpp TIMEOUT 120)
korvanta_use_listener(orderly_end_test)

# libsrt's log lines through the one handler, and the reject reasons' texts.
korvanta_add_test(srt_messages_test srt_messages_test.cpp TIMEOUT 30)

# What the sender lost: the counts from libsrt's buffer, recorded runs replayed,
# the causes, the closing line, and the real binary against a receiver whose
# buffer is too small.
korvanta_add_test(sender_drops_test sender_drops_test.cpp TIMEOUT 120)
korvanta_use_listener(sender_drops_test)
