"""Reading and writing what the tools take and give: history files, times in
the site's zone and the services' texts, the site directory, and the
services' answers read within their limits."""
