# When a strand has run its ready handlers and more wait, it queues its next turn on the executor,
# from a destructor; Asio allocates that queue entry, and when it cannot, std::bad_alloc leaves the
# destructor and ends the program. The build uses the installed header with that queueing made to
# fall back, without memory, to running the waiting handlers at once on the thread that holds the
# strand (an exception from one of them then ends only that run, as a handler's would on a loop).
#
# Writes <binary dir>/patched_asio/boost/asio/detail/impl/strand_executor_service.hpp and puts that
# folder first on every target's include path. Configuring fails if the installed header no longer
# has the code.

get_target_property(_tw_boost_includes Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
find_file(_tw_strand_header boost/asio/detail/impl/strand_executor_service.hpp PATHS ${_tw_boost_includes} NO_DEFAULT_PATH REQUIRED)
file(READ "${_tw_strand_header}" _tw_strand_text)

set(_tw_turn "      if (push_waiting_to_ready(this_->impl_))
      {
        recycling_allocator<void> allocator;
        executor_type ex = this_->executor_;
#if defined(BOOST_ASIO_NO_DEPRECATED)
        boost::asio::prefer(
            boost::asio::require(
              BOOST_ASIO_MOVE_CAST(executor_type)(ex),
              execution::blocking.never),
            execution::allocator(allocator)
          ).execute(BOOST_ASIO_MOVE_CAST(invoker)(*this_));
")
string(REPLACE "push_waiting_to_ready(this_->impl_))\n"
       "push_waiting_to_ready(this_->impl_))\n      try  // patched: see the catch below\n" _tw_turn_patched "${_tw_turn}")
set(_tw_turn_end "            BOOST_ASIO_MOVE_CAST(invoker)(*this_));
#endif // defined(BOOST_ASIO_NO_DEPRECATED)
      }
    }
  };
")
string(REPLACE "      }\n    }\n  };\n" "      }
      catch (...)  // patched: no memory to queue the next turn; it runs here, on the thread holding the strand
      {
        try
        {
          (*this_)();
        }
        catch (...)
        {
        }
      }
    }
  };
" _tw_turn_end_patched "${_tw_turn_end}")
string(FIND "${_tw_strand_text}" "${_tw_turn}" _tw_turn_at)
string(FIND "${_tw_strand_text}" "${_tw_turn_end}" _tw_turn_end_at)
if(_tw_turn_at EQUAL -1 OR _tw_turn_end_at EQUAL -1 OR _tw_turn_end_at LESS _tw_turn_at)
  message(FATAL_ERROR "${_tw_strand_header}: the strand's invoker is not the one cmake/asio_strand_without_memory.cmake patches")
endif()
# The first invoker (for standard executors, the one io_context's executor uses) only.
string(LENGTH "${_tw_turn}" _tw_turn_length)
string(LENGTH "${_tw_turn_end}" _tw_turn_end_length)
math(EXPR _tw_between_at "${_tw_turn_at} + ${_tw_turn_length}")
math(EXPR _tw_between_length "${_tw_turn_end_at} - ${_tw_between_at}")
math(EXPR _tw_after_at "${_tw_turn_end_at} + ${_tw_turn_end_length}")
string(SUBSTRING "${_tw_strand_text}" 0 ${_tw_turn_at} _tw_before_text)
string(SUBSTRING "${_tw_strand_text}" ${_tw_between_at} ${_tw_between_length} _tw_between_text)
string(SUBSTRING "${_tw_strand_text}" ${_tw_after_at} -1 _tw_after_text)
set(_tw_patched "${_tw_before_text}${_tw_turn_patched}${_tw_between_text}${_tw_turn_end_patched}${_tw_after_text}")

set(TW_PATCHED_ASIO_DIR "${CMAKE_BINARY_DIR}/patched_asio")
file(WRITE "${TW_PATCHED_ASIO_DIR}/boost/asio/detail/impl/strand_executor_service.hpp.new" "${_tw_patched}")
configure_file("${TW_PATCHED_ASIO_DIR}/boost/asio/detail/impl/strand_executor_service.hpp.new"
               "${TW_PATCHED_ASIO_DIR}/boost/asio/detail/impl/strand_executor_service.hpp" COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tw_strand_header}")
include_directories(BEFORE "${TW_PATCHED_ASIO_DIR}")
