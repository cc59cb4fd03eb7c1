// The built-in tool catalogue of the Mac local connectors: connector name to its tools.
#include "quillo/core/connectors/maclocal/catalog.h"

namespace quillo::core::connectors::maclocal::internal {

std::string_view CatalogueDocument() {
  return R"json({
"apple_calendar": [
 {"name": "list_events", "description": "列出系统日历中某个时间范围内的日程。日期使用带时区的 RFC 3339 格式，例如 2025-01-01T09:00:00+08:00。",
  "input_schema": {"type": "object", "properties": {
   "startDate": {"type": "string", "description": "范围开始时间，RFC 3339 格式并带时区，例如 2025-01-01T00:00:00+08:00"},
   "endDate": {"type": "string", "description": "范围结束时间，必须晚于开始时间，RFC 3339 格式并带时区"}},
   "required": ["startDate", "endDate"]}},
 {"name": "create_event", "description": "在默认日历中新建一个日程。",
  "input_schema": {"type": "object", "properties": {
   "title": {"type": "string", "description": "日程标题"},
   "startDate": {"type": "string", "description": "开始时间，RFC 3339 格式并带时区，例如 2025-01-01T09:00:00+08:00"},
   "endDate": {"type": "string", "description": "结束时间，必须晚于开始时间，RFC 3339 格式并带时区"},
   "location": {"type": "string", "description": "地点，可选"},
   "notes": {"type": "string", "description": "备注，可选"},
   "isAllDay": {"type": "boolean", "description": "是否全天日程，省略时为否"}},
   "required": ["title", "startDate", "endDate"]}},
 {"name": "update_event", "description": "修改一个已有日程，省略的字段保持不变；重复日程只修改本次发生。",
  "input_schema": {"type": "object", "properties": {
   "eventIdentifier": {"type": "string", "description": "日程标识，取自列出或新建的结果，原样传回"},
   "occurrenceDate": {"type": "string", "description": "重复日程必填：列出结果中的发生时间，原样传回"},
   "title": {"type": "string", "description": "新标题"},
   "startDate": {"type": "string", "description": "新的开始时间，RFC 3339 格式并带时区"},
   "endDate": {"type": "string", "description": "新的结束时间，RFC 3339 格式并带时区"},
   "location": {"type": "string", "description": "新地点，空文本表示清除"},
   "notes": {"type": "string", "description": "新备注，空文本表示清除"},
   "isAllDay": {"type": "boolean", "description": "是否全天日程，省略时保持不变"}},
   "required": ["eventIdentifier"]}},
 {"name": "delete_event", "description": "删除一个已有日程；重复日程只删除本次发生。",
  "input_schema": {"type": "object", "properties": {
   "eventIdentifier": {"type": "string", "description": "日程标识，取自列出或新建的结果，原样传回"},
   "occurrenceDate": {"type": "string", "description": "重复日程必填：列出结果中的发生时间，原样传回"}},
   "required": ["eventIdentifier"]}}
],
"apple_notes": [
 {"name": "query_notes", "description": "查找备忘录；给出 id 时读取该备忘录的正文。",
  "input_schema": {"type": "object", "properties": {
   "id": {"type": "string", "description": "备忘录 id，不能与 name 同时使用"},
   "name": {"type": "string", "description": "按名称包含的文字查找，不能与 id 同时使用"}}}},
 {"name": "create_note", "description": "在默认位置新建一条备忘录。",
  "input_schema": {"type": "object", "properties": {
   "body": {"type": "string", "description": "HTML 正文，第一行是标题"}},
   "required": ["body"]}},
 {"name": "update_note", "description": "用新的完整正文替换 id 指定的备忘录，标题是正文的第一行。",
  "input_schema": {"type": "object", "properties": {
   "id": {"type": "string", "description": "备忘录 id"},
   "body": {"type": "string", "description": "完整的新 HTML 正文，不是追加内容"}},
   "required": ["id", "body"]}},
 {"name": "delete_note", "description": "按 id 删除一条备忘录。",
  "input_schema": {"type": "object", "properties": {
   "id": {"type": "string", "description": "备忘录 id"}},
   "required": ["id"]}}
],
"apple_reminders": [
 {"name": "list_reminders", "description": "列出提醒事项。",
  "input_schema": {"type": "object", "properties": {
   "isCompleted": {"type": "boolean", "description": "true 只列已完成的，false 只列未完成的，省略时列出全部"}}}},
 {"name": "create_reminder", "description": "在默认列表中新建提醒事项，可带一个绝对时间的提醒。",
  "input_schema": {"type": "object", "properties": {
   "title": {"type": "string", "description": "提醒标题"},
   "notes": {"type": "string", "description": "备注，可选"},
   "absoluteDate": {"type": "string", "description": "提醒时间，RFC 3339 格式并带时区，可选"}},
   "required": ["title"]}},
 {"name": "update_reminder", "description": "设置已有提醒事项的完成状态（true 完成，false 重新打开），其他字段不变，修改立即保存。",
  "input_schema": {"type": "object", "properties": {
   "calendarItemIdentifier": {"type": "string", "description": "提醒标识，取自列出或新建的结果；不接受标题"},
   "isCompleted": {"type": "boolean", "description": "完成状态"}},
   "required": ["calendarItemIdentifier", "isCompleted"], "additionalProperties": false}},
 {"name": "delete_reminder", "description": "按标识删除一个提醒事项，立即保存。",
  "input_schema": {"type": "object", "properties": {
   "calendarItemIdentifier": {"type": "string", "description": "提醒标识，取自列出或新建的结果"}},
   "required": ["calendarItemIdentifier"], "additionalProperties": false}}
],
"mac_local_files": [
 {"name": "list_files", "description": "列出一个目录的直接子项，不做任何修改。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "目录的绝对路径"}},
   "required": ["path"]}},
 {"name": "search_files", "description": "在一个目录下递归查找文件名包含指定文字的文件。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "开始目录的绝对路径"},
   "name": {"type": "string", "description": "文件名包含的文字"}},
   "required": ["path", "name"]}},
 {"name": "read_file", "description": "读取本机文件的文字内容，从不运行它。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "文件的绝对路径"}},
   "required": ["path"]}}
],
"mac_documents": [
 {"name": "list_files", "description": "列出文稿目录内某个文件夹的直接子项，返回绝对路径；通过打开的目录句柄读取目录。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对文稿目录的路径，或其中的绝对路径；省略时为文稿目录本身"}},
   "required": [], "additionalProperties": false}},
 {"name": "read_file", "description": "读取文稿目录内文件的文字，大小有上限；纯文本按 UTF-8，PDF、Word 与 RTF 文档提取正文；通过文件句柄按长度读取。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对文稿目录的路径，或其中的绝对路径"}},
   "required": ["path"], "additionalProperties": false}},
 {"name": "write_file", "description": "在文稿目录内新建或整体替换一个 UTF-8 文本文件；不写二进制文档，不创建上级文件夹；通过文件句柄写入数据。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对文稿目录的路径，或其中的绝对路径"},
   "overwrite": {"type": "boolean", "description": "修改已有文件时必须为 true（需用户确认），默认 false"},
   "data": {"type": "string", "description": "完整的新内容，UTF-8 文本，可以为空"}},
   "required": ["path", "data"], "additionalProperties": false}}
],
"mac_desktop": [
 {"name": "list_files", "description": "列出桌面目录内某个文件夹的直接子项，返回绝对路径；通过打开的目录句柄读取目录。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对桌面目录的路径，或其中的绝对路径；省略时为桌面目录本身"}},
   "required": [], "additionalProperties": false}},
 {"name": "read_file", "description": "读取桌面目录内文件的文字，大小有上限；纯文本按 UTF-8，PDF、Word 与 RTF 文档提取正文；通过文件句柄按长度读取。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对桌面目录的路径，或其中的绝对路径"}},
   "required": ["path"], "additionalProperties": false}},
 {"name": "write_file", "description": "在桌面目录内新建或整体替换一个 UTF-8 文本文件；不写二进制文档，不创建上级文件夹；通过文件句柄写入数据。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对桌面目录的路径，或其中的绝对路径"},
   "overwrite": {"type": "boolean", "description": "修改已有文件时必须为 true（需用户确认），默认 false"},
   "data": {"type": "string", "description": "完整的新内容，UTF-8 文本，可以为空"}},
   "required": ["path", "data"], "additionalProperties": false}}
],
"mac_downloads": [
 {"name": "list_files", "description": "列出下载目录内某个文件夹的直接子项，返回绝对路径；通过打开的目录句柄读取目录。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对下载目录的路径，或其中的绝对路径；省略时为下载目录本身"}},
   "required": [], "additionalProperties": false}},
 {"name": "read_file", "description": "读取下载目录内文件的文字，大小有上限；纯文本按 UTF-8，PDF、Word 与 RTF 文档提取正文；通过文件句柄按长度读取。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对下载目录的路径，或其中的绝对路径"}},
   "required": ["path"], "additionalProperties": false}},
 {"name": "write_file", "description": "在下载目录内新建或整体替换一个 UTF-8 文本文件；不写二进制文档，不创建上级文件夹；通过文件句柄写入数据。",
  "input_schema": {"type": "object", "properties": {
   "path": {"type": "string", "description": "相对下载目录的路径，或其中的绝对路径"},
   "overwrite": {"type": "boolean", "description": "修改已有文件时必须为 true（需用户确认），默认 false"},
   "data": {"type": "string", "description": "完整的新内容，UTF-8 文本，可以为空"}},
   "required": ["path", "data"], "additionalProperties": false}}
]
})json";
}

}  // namespace quillo::core::connectors::maclocal::internal
