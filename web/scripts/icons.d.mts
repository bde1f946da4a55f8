export declare const logoSvg: string;
export declare const iconSizes: number[];
export declare function renderIcons(): Map<string, Uint8Array>;
