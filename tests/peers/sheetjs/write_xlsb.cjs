// Writes a binary workbook (xlsb) with SheetJS: argv[2] is the output path,
// argv[3] a JSON description {"sheets": [{"name": ..., "rows": [[...], ...]}]}
// where a cell is a number, a text, a boolean, null, or {"error": "#DIV/0!"}.
const XLSX = require("xlsx");
const spec = JSON.parse(process.argv[3]);
const errors = { "#NULL!": 0x00, "#DIV/0!": 0x07, "#VALUE!": 0x0f, "#REF!": 0x17, "#NAME?": 0x1d, "#NUM!": 0x24, "#N/A": 0x2a };
const book = XLSX.utils.book_new();
for (const sheet of spec.sheets) {
  const ws = XLSX.utils.aoa_to_sheet(sheet.rows.map((row) => row.map((c) => (c && typeof c === "object" ? null : c))));
  sheet.rows.forEach((row, r) =>
    row.forEach((c, col) => {
      if (c && typeof c === "object") ws[XLSX.utils.encode_cell({ r, c: col })] = { t: "e", v: errors[c.error] };
    }),
  );
  XLSX.utils.book_append_sheet(book, ws, sheet.name);
}
XLSX.writeFile(book, process.argv[2], { bookType: "xlsb" });
