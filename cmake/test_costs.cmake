# The longest test processes, with the seconds each took in a full run of the sanitized tree on
# an idle 8-core machine. `ctest -j` starts the costliest tests first, but on a clean clone it
# has no timings of its own yet (Testing/Temporary/CTestCostData.txt): without these the longest
# suites start wherever they are registered, and the last of them form the tail of the run.
# Only the order matters; a test not listed costs 0 and a listed one that is gone is ignored.
set(ORVANTA_TEST_COSTS
  backup_crash_test.BackupCrashTest=245
  sync_test.BackupKillTest=211
  core_test.LoginTest=150
  orvanta_backup_window_test.OrvantaBackupWindowTest=145
  platform_test.VideoJobsTest=125
  core_test.UploadLoopTest=124
  core_test.ShareDelegatesTest=111
  app_test.DoctorReport=102
  orvanta_export_window_test.OrvantaExportWindowTest=94
  orvanta_export_window_test.OrvantaTakeoutWindowTest=93
  core_test.ShareTest=92
  sync_test.UploadVideoTest=90
  orvanta_export_window_test.OrvantaDebugWindowTest=89
  orvanta_window_test.OrvantaWindowTest=89
  orvanta_window_test.OrvantaCommandLineTest=87
  core_test.GridDelegatesTest=67
  sync_test.UploadPhotoTest=63
  platform_test.ResizerTest=59
  core_test.SettingsTest=58
  media_cache_test.ProviderTest=55
  core_test.LocalImportTest=50
  core_test.ServiceTrashTest=49
  core_test.CacheRequestsTest=48
  core_test.IndexControlTest=48
  platform_test.ImageDecodeTest=47
  core_test.MediaUrlsTest=47
  core_test.DebugTasksTest=45
  core_test.UploadItemTest=45
  core_test.SearchCategoriesTest=45
  core_test.Hosts/BucketUploadItemTest=44
  face_test.ClusterServiceTest=44
  core_test.MediaActionsTest=44
  app_test.BackupTest=43
  core_test.TasksTest=42
  core_test.PersonsTest=41
  frontend=38)

# orvanta_test_cost(TEST OUT): the listed cost of TEST, or 0.
function(orvanta_test_cost test out)
  set(cost 0)
  foreach(entry IN LISTS ORVANTA_TEST_COSTS)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set(cost ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()
